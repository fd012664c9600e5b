import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realTimers } from "../core/timers";
import { RATE_LIMITS } from "./rate-limiter";
import {
  RECEIPT_BURST,
  RECEIPTS_PER_SECOND,
  RECEIPTS_SETTLE_FRAMES,
  RECEIPTS_SETTLE_MS,
  ReceiptBudget,
} from "./receipt-budget";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/**
 * A budget whose frames are kept in `frames` and whose settled peers in
 * `settled`, with the time; while `link.refusing`, the link takes none.
 */
function budget() {
  const frames: Array<{ at: number; peerId: string; ids: string[] }> = [];
  const settled: Array<{ at: number; peerId: string }> = [];
  const link = { refusing: false };
  const b = new ReceiptBudget(
    realTimers,
    (peerId, ids) => {
      if (link.refusing) return false;
      frames.push({ at: Date.now(), peerId, ids });
      return true;
    },
    (peerId) => settled.push({ at: Date.now(), peerId }),
  );
  return { b, frames, settled, link };
}

/** The most frames of one peer inside any 1000 ms window that starts at a frame, as a receiver counts them. */
function busiestSecond(frames: ReadonlyArray<{ at: number }>): number {
  let most = 0;
  for (const first of frames)
    most = Math.max(most, frames.filter((f) => f.at >= first.at && f.at < first.at + 1000).length);
  return most;
}

describe("receipt budget", () => {
  it("confirms at once while the budget lasts, then gathers and sends as soon as it allows", async () => {
    const { b, frames } = budget();
    for (let i = 0; i < RECEIPT_BURST; i++) b.add("p", `m${i}`);
    expect(frames.map((f) => f.ids)).toEqual(Array.from({ length: RECEIPT_BURST }, (_, i) => [`m${i}`]));
    b.add("p", "late1");
    b.add("p", "late2");
    expect(frames).toHaveLength(RECEIPT_BURST);
    expect(b.waiting("p")).toBe(2);
    await vi.advanceTimersByTimeAsync(1000 / RECEIPTS_PER_SECOND - 1);
    expect(frames).toHaveLength(RECEIPT_BURST);
    await vi.advanceTimersByTimeAsync(1);
    expect(frames.at(-1)!.ids).toEqual(["late1", "late2"]);
    expect(b.waiting("p")).toBe(0);
  });

  it("keeps every peer's frames within the receiver's limit under a long stream, losing no id", async () => {
    const { b, frames } = budget();
    const sent: string[] = [];
    // 3 s of 200 messages a second from each of two peers.
    for (let ms = 0; ms < 3000; ms += 5) {
      for (const peerId of ["p", "q"]) {
        const id = `${peerId}${ms}`;
        if (peerId === "p") sent.push(id);
        b.add(peerId, id);
      }
      await vi.advanceTimersByTimeAsync(5);
    }
    await vi.advanceTimersByTimeAsync(1000);
    const ofP = frames.filter((f) => f.peerId === "p");
    expect(ofP.flatMap((f) => f.ids)).toEqual(sent);
    expect(busiestSecond(ofP)).toBeLessThan(RATE_LIMITS["message-delivered"] ?? 0);
  });

  it("sends so few frames in a 10-second flood that a receiver handling all of them at once takes every one", async () => {
    const { b, frames } = budget();
    const sent: string[] = [];
    // 1000 messages a second for 10 s.
    for (let ms = 0; ms < 10_000; ms += 10) {
      for (let k = 0; k < 10; k++) {
        const id = `${ms}:${k}`;
        sent.push(id);
        b.add("p", id);
      }
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(10_000);
    expect(frames.flatMap((f) => f.ids)).toEqual(sent);
    expect(frames.length).toBeLessThan(RATE_LIMITS["message-delivered"] ?? 0);
    expect(Math.max(...frames.map((f) => f.ids.length))).toBeLessThanOrEqual(1000);
  });

  it("splits a gathered backlog into lists of at most 1000 ids", async () => {
    const { b, frames } = budget();
    for (let i = 0; i < RECEIPT_BURST + 2500; i++) b.add("p", String(i));
    await vi.advanceTimersByTimeAsync(3000);
    expect(frames.slice(RECEIPT_BURST).map((f) => f.ids.length)).toEqual([1000, 1000, 500]);
  });

  it("keeps the ids of a frame the link refused, at once or gathered, and sends them with the next one", async () => {
    const { b, frames, link } = budget();
    link.refusing = true;
    b.add("p", "first");
    for (let i = 0; i < RECEIPT_BURST + 2; i++) b.add("p", `m${i}`);
    await vi.advanceTimersByTimeAsync(3000);
    expect(frames).toEqual([]);
    expect(b.waiting("p")).toBe(RECEIPT_BURST + 3);
    link.refusing = false;
    await vi.advanceTimersByTimeAsync(1000 / RECEIPTS_PER_SECOND);
    expect(frames.flatMap((f) => f.ids)).toEqual([
      "first",
      ...Array.from({ length: RECEIPT_BURST + 2 }, (_, i) => `m${i}`),
    ]);
    expect(b.waiting("p")).toBe(0);
  });

  it.each([
    // 10 frames at once, then one every 500 ms: 40 frames in 15 s.
    { what: "a long burst settles once, 2 s after its last frame", seconds: 15, settles: 1 },
    { what: "a short one never does", seconds: 5, settles: 0 },
  ])("$what", async ({ seconds, settles }) => {
    const { b, frames, settled } = budget();
    for (let ms = 0; ms < seconds * 1000; ms += 100) {
      b.add("p", String(ms));
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(RECEIPTS_SETTLE_MS - 1);
    expect(settled).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(settled).toHaveLength(settles);
    if (settles > 0) expect(settled[0]!.at - frames.at(-1)!.at).toBe(RECEIPTS_SETTLE_MS);
    expect(frames.length >= RECEIPTS_SETTLE_FRAMES).toBe(settles > 0);
  });

  it("forgets a dropped peer's gathered ids", async () => {
    const { b, frames } = budget();
    for (let i = 0; i < RECEIPT_BURST + 3; i++) b.add("p", String(i));
    b.drop("p");
    await vi.advanceTimersByTimeAsync(1000);
    expect(frames).toHaveLength(RECEIPT_BURST);
    b.add("p", "fresh");
    expect(frames.at(-1)!.ids).toEqual(["fresh"]);
  });
});
