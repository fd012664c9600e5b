// @vitest-environment jsdom
import { renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { DisplayDecryption } from "./display-decryption";
import { useMessageSearch } from "./MessageList";

const msg = (i: number): ChatMessage => ({
  id: `m${i}`,
  senderPeerId: "a",
  senderName: "",
  recipientPeerId: "b",
  body: `cipher-${i}`,
  timestamp: i,
  encrypted: true,
  messageType: "text",
});

describe("the messages a conversation shows", () => {
  it("are not rebuilt as bodies are decrypted while there is no query, and a search reads the decrypted bodies", () => {
    const list = Array.from({ length: 100 }, (_, i) => msg(i));
    const plain = new Map<string, string>();
    const decryption = new DisplayDecryption(
      { getDecryptedBody: (m) => plain.get(m.id), putDecryptedBody: (m, t) => void plain.set(m.id, t) },
      () => Promise.resolve(null),
      () => () => {},
      () => {},
    );
    const { result, rerender } = renderHook(
      ({ version, query }) => useMessageSearch(list, decryption, version, query),
      {
        initialProps: { version: 0, query: "" },
      },
    );
    const first = result.current;
    expect(first.map((s) => s.id)).toEqual(list.map((m) => m.id));

    // Scrolling decrypts the rows it brings into view: the list stays the same object.
    plain.set("m7", "hello there");
    rerender({ version: 1, query: "" });
    expect(result.current).toBe(first);

    rerender({ version: 1, query: "hello" });
    expect(result.current.map((s) => [s.id, s.body])).toEqual([["m7", "hello there"]]);
    plain.set("m42", "hello again");
    rerender({ version: 2, query: "hello" });
    expect(result.current.map((s) => s.id)).toEqual(["m7", "m42"]);

    rerender({ version: 2, query: "" });
    expect(result.current).toHaveLength(100);
  });
});
