import { describe, expect, it } from "vitest";
import { MemoryPreferenceStore } from "../core/preferences";
import {
  CALL_LOG_PREF,
  CallLog,
  MAX_CALL_CONVERSATIONS,
  MAX_CALL_ENTRIES,
  PEER_ENTRIES_PER_WINDOW,
  PEER_ENTRY_WINDOW_MS,
  callEntryText,
} from "./call-log";

const zeros = (bytes: Uint8Array) => bytes.fill(0);

function log(prefs = new MemoryPreferenceStore()) {
  let now = 1_000_000;
  const calls = new CallLog(prefs, () => now, zeros);
  return { calls, prefs, advance: (ms: number) => (now += ms) };
}

const missed = (conversation: string) =>
  ({ conversation, outcome: "missed", mediaType: "audio", direction: "incoming" }) as const;

describe("call entry texts", () => {
  it.each([
    [{ outcome: "missed", mediaType: "audio" }, "Missed audio call"],
    [{ outcome: "missed", mediaType: "video" }, "Missed video call"],
    [{ outcome: "declined", mediaType: "video" }, "Declined video call"],
    [{ outcome: "completed", mediaType: "audio", durationMs: 125_400 }, "Audio call, 2:05"],
    [{ outcome: "completed", mediaType: "video", durationMs: 999 }, "Video call, 0:00"],
    [{ outcome: "completed", mediaType: "audio", durationMs: 3_600_000 }, "Audio call, 60:00"],
  ] as const)("%o reads %s", (entry, text) => {
    expect(callEntryText(entry)).toBe(text);
  });
});

describe("the call log", () => {
  it("keeps entries across a restart, and reads a damaged store as empty", () => {
    const { calls, prefs } = log();
    calls.add(
      { conversation: "p", outcome: "completed", mediaType: "video", direction: "outgoing", durationMs: 5000 },
      false,
    );
    const again = new CallLog(new MemoryPreferenceStore(Object.fromEntries(prefs.values)), () => 0, zeros);
    expect(again.entriesOf("p").map(callEntryText)).toEqual(["Video call, 0:05"]);
    for (const raw of ["{", "[]", JSON.stringify({ p: [{ id: 1 }, null, { id: "x", at: 1, outcome: "odd" }] })]) {
      const damaged = new CallLog(new MemoryPreferenceStore({ [CALL_LOG_PREF]: raw }), () => 0, zeros);
      expect(damaged.entriesOf("p")).toEqual([]);
    }
  });

  it("keeps a bounded number of entries per conversation and of conversations", () => {
    const { calls, advance } = log();
    for (let i = 0; i < MAX_CALL_ENTRIES + 10; i++) {
      advance(1);
      calls.add({ ...missed("p"), direction: "outgoing" }, false);
    }
    expect(calls.entriesOf("p")).toHaveLength(MAX_CALL_ENTRIES);
    for (let i = 0; i < MAX_CALL_CONVERSATIONS; i++) calls.add(missed(`c${i}`), false);
    // The conversation with the stalest entry went first.
    expect(calls.entriesOf("p")).toEqual([]);
    expect(calls.entriesOf("c0")).toHaveLength(1);
  });

  it("drops entries a peer causes beyond its window's allowance, and not the user's own", () => {
    const { calls, advance } = log();
    const results = Array.from({ length: PEER_ENTRIES_PER_WINDOW + 2 }, () => calls.add(missed("p"), true));
    expect(results.filter(Boolean)).toHaveLength(PEER_ENTRIES_PER_WINDOW);
    expect(calls.add(missed("p"), false)).toBe(true);
    // Another peer has its own allowance.
    expect(calls.add(missed("q"), true)).toBe(true);
    advance(PEER_ENTRY_WINDOW_MS);
    expect(calls.add(missed("p"), true)).toBe(true);
  });
});
