import { describe, expect, it } from "vitest";
import type { ChatMessage, DeletedTrace } from "../../engine/messaging/conversation-cache";
import { DELETED_TYPE, withTraces } from "./deleted-traces";
import type { Shown } from "./MessageList";

const shown = (id: string): Shown => ({ id, body: "", m: { id } as ChatMessage });
const trace = (id: string): DeletedTrace => ({ id, senderPeerId: "p", timestamp: 0 });
const layout = (list: readonly Shown[]) => list.map((s) => (s.m.messageType === DELETED_TYPE ? `(${s.id})` : s.id));

describe("marks of deleted messages in the list", () => {
  it.each([
    ["between, before and after", ["b", "d"], ["a", "c", "e"], "", ["(a)", "b", "(c)", "d", "(e)"]],
    ["no marks", ["a", "b"], [], "", ["a", "b"]],
    ["only marks", [], ["a"], "", ["(a)"]],
    // A message back again (another device still had it) shows once, as itself.
    ["a message that came back", ["a", "b"], ["b"], "", ["a", "b"]],
    // A search shows matches only.
    ["while searching", ["b"], ["a"], "x", ["b"]],
  ])("%s", (_name, ids, traces, query, want) => {
    expect(layout(withTraces(ids.map(shown), traces.map(trace), query))).toEqual(want);
  });
});
