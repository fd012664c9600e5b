import { describe, expect, it, vi } from "vitest";
import { DuplicateGuard, MAX_DUPLICATE_KEY_CHARS } from "./duplicate-guard";
import { isWithinFrameLimit, MAX_ENCRYPTED_BODY_LENGTH, wire } from "./envelope";
import { PeerRateLimiter } from "./rate-limiter";
import { isHex64, isInteger, isStringList, isValidChatMessage } from "./validators";

describe("wire", () => {
  it("serialises a shallow copy with v set to 1", () => {
    const msg = { type: "typing", isTyping: true, v: 7 };
    expect(JSON.parse(wire(msg))).toEqual({ type: "typing", isTyping: true, v: 1 });
    expect(msg.v).toBe(7);
  });
});

describe("frame size", () => {
  it.each([
    ["524288 ASCII characters", "a".repeat(524_288), true],
    ["524289 ASCII characters", "a".repeat(524_289), false],
    ["174762 three-byte characters plus 2 ASCII (524288 bytes)", "€".repeat(174_762) + "ab", true],
    ["174762 three-byte characters plus 3 ASCII (524289 bytes)", "€".repeat(174_762) + "abc", false],
    ["200000 three-byte characters (600000 bytes)", "€".repeat(200_000), false],
    ["131072 four-byte characters (524288 bytes)", "😀".repeat(131_072), true],
    ["131073 four-byte characters", "😀".repeat(131_073), false],
    ["262144 two-byte characters", "é".repeat(262_144), true],
    ["262145 two-byte characters", "é".repeat(262_145), false],
  ])("%s: %s", (_name, text, ok) => {
    expect(isWithinFrameLimit(text)).toBe(ok);
    expect(new TextEncoder().encode(text).length <= 524_288 && text.length <= 524_288).toBe(ok);
  });
});

describe("validators", () => {
  it.each([
    ["a".repeat(64), true],
    ["A".repeat(64), true],
    ["a".repeat(63), false],
    ["g".repeat(64), false],
    [42, false],
  ])("isHex64(%s) is %s", (x, ok) => expect(isHex64(x)).toBe(ok));

  it("isInteger and isStringList", () => {
    expect([1, -3, 1.5, Infinity, NaN, "1"].map(isInteger)).toEqual([true, true, false, false, false, false]);
    expect(isStringList(Array(1000).fill(""))).toBe(true);
    expect(isStringList(Array(1001).fill(""))).toBe(false);
    expect(isStringList(["a", 1])).toBe(false);
    expect(isStringList(["a"], 0)).toBe(false);
  });

  const chat = { id: "1", senderPeerId: "s", recipientPeerId: "r", senderName: "", body: "hi", timestamp: 1 };
  it.each([
    ["a complete message", chat, true],
    ["a 5000-character body", { ...chat, body: "x".repeat(5000) }, true],
    ["a 5001-character body", { ...chat, body: "x".repeat(5001) }, false],
    [
      "an encrypted body of the longest composer text",
      { ...chat, encrypted: true, body: "a".repeat(MAX_ENCRYPTED_BODY_LENGTH) },
      true,
    ],
    [
      "an encrypted body beyond that",
      { ...chat, encrypted: true, body: "a".repeat(MAX_ENCRYPTED_BODY_LENGTH + 1) },
      false,
    ],
    ["an empty id", { ...chat, id: "" }, false],
    ["a missing senderName", { ...chat, senderName: undefined }, false],
    ["a string timestamp", { ...chat, timestamp: "1" }, false],
    ["null", null, false],
  ])("isValidChatMessage: %s", (_name, x, ok) => expect(isValidChatMessage(x)).toBe(ok));
});

describe("PeerRateLimiter", () => {
  function limiter() {
    let now = 1_000_000;
    const metrics = { increment: vi.fn() };
    const rl = new PeerRateLimiter(metrics, () => now);
    return { rl, metrics, at: (t: number) => (now = 1_000_000 + t) };
  }

  it("passes 20 typing messages in a window, drops and counts the 21st, and opens a new window at 1000 ms", () => {
    const { rl, metrics, at } = limiter();
    const results = Array.from({ length: 21 }, () => rl.allowRate("p1", "typing"));
    expect(results.filter(Boolean)).toHaveLength(20);
    expect(results[20]).toBe(false);
    expect(metrics.increment).toHaveBeenCalledWith("webrtc.rate_limited");
    expect(rl.allowRate("p2", "typing")).toBe(true);
    at(999);
    expect(rl.allowRate("p1", "typing")).toBe(false);
    at(1000);
    expect(rl.allowRate("p1", "typing")).toBe(true);
  });

  it.each([
    ["typing", 20],
    ["message-reaction", 30],
    ["message-read", 60],
    ["message-delivered", 60],
    ["call", 10],
    ["presence", 10],
  ])("allows %s up to %i per window", (category, max) => {
    const { rl } = limiter();
    for (let i = 0; i < max; i++) expect(rl.allowRate("p", category)).toBe(true);
    expect(rl.allowRate("p", category)).toBe(false);
  });

  it("does not limit categories outside the table", () => {
    const { rl } = limiter();
    for (let i = 0; i < 1000; i++) expect(rl.allowRate("p", "chat")).toBe(true);
    expect(rl.windows.size).toBe(0);
  });

  it("sweeps windows older than 60 s once the map passes 500 entries", () => {
    const { rl, at } = limiter();
    for (let i = 0; i < 500; i++) rl.allowRate(`old${i}`, "typing");
    at(60_000);
    rl.allowRate("edge", "typing");
    expect(rl.windows.size).toBe(501); // exactly 60 s old is kept
    at(60_001);
    rl.allowRate("new", "typing");
    expect(rl.windows.size).toBe(2);
  });
});

describe("DuplicateGuard", () => {
  it("answers false then true within 300 s, and false again from 300 s on without refreshing", () => {
    let now = 0;
    const g = new DuplicateGuard(() => now);
    expect(g.isDuplicate("edit:p:m:x")).toBe(false);
    now = 299_999;
    expect(g.isDuplicate("edit:p:m:x")).toBe(true);
    now = 300_000;
    expect(g.isDuplicate("edit:p:m:x")).toBe(false);
    now = 599_999;
    expect(g.isDuplicate("edit:p:m:x")).toBe(true);
  });

  it("holds at most its size in keys, forgetting the oldest first", () => {
    const g = new DuplicateGuard(() => 0);
    // Edits of 40 KB bodies, each a key of its own: 4 MiB of keys is about a hundred of them.
    const key = (i: number) => `edit:p:${i}:${"x".repeat(40_000)}`;
    for (let i = 0; i < 1000; i++) g.isDuplicate(key(i));
    expect(g.size).toBeLessThanOrEqual(MAX_DUPLICATE_KEY_CHARS);
    expect(g.isDuplicate(key(999))).toBe(true);
    expect(g.isDuplicate(key(0))).toBe(false);
    expect(g.size).toBe([...g.seen.keys()].reduce((n, k) => n + k.length, 0));
  });

  it("sweeps entries older than 300 s once the map passes 10000 entries", () => {
    let now = 0;
    const g = new DuplicateGuard(() => now);
    for (let i = 0; i < 10_000; i++) g.isDuplicate(`k${i}`);
    now = 300_001;
    g.isDuplicate("fresh");
    expect(g.seen.size).toBe(1);
  });
});
