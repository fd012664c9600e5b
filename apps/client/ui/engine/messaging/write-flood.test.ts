import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_IN_FLIGHT, WebSocketBridge } from "../bridge";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { ulidTimePrefix } from "../core/random";
import { realTimers } from "../core/timers";
import { FakeHost } from "../testing/fake-host";
import { recordingLoggers } from "../testing/log-recorder";
import { ConversationCache } from "./conversation-cache";
import { chunkIds } from "./receipt-budget";

const A = "a".repeat(64);
const B = "b".repeat(64);
const T0 = 1_700_000_000_000;
const FLOOD = 10_000;
const FLOOD_REACTIONS = 5_000;
const id = (n: number) => `${ulidTimePrefix(T0 + n)}${String(n).padStart(16, "0")}`;

/** A page's cache on `host`, loaded from its store, as after a (re)start. */
async function startPage(host: FakeHost) {
  const bridge = new WebSocketBridge("ws://127.0.0.1:9/bridge", "ab".repeat(32), host.socket);
  const { sink, loggers } = recordingLoggers();
  const metrics = new Metrics(new MemoryPreferenceStore());
  const cache = new ConversationCache({ bridge, loggers, metrics, timers: realTimers, idle: () => () => {} });
  const loaded = cache.loadAll();
  await vi.runAllTimersAsync();
  await loaded;
  return { bridge, cache, sink, metrics };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0 + 1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a flood of store writes", () => {
  it("stores every mark when 10,000 queued messages go out and are confirmed at once", async () => {
    const host = new FakeHost();
    for (let n = 0; n < FLOOD; n++) {
      host.put({
        id: id(n),
        senderPeerId: A,
        senderName: "",
        recipientPeerId: B,
        body: `m${n}`,
        timestamp: T0 + n,
        encrypted: true,
        messageType: "text",
      });
    }
    const { cache, sink } = await startPage(host);
    const queued = cache.queuedMessages(A, B);
    expect(queued).toHaveLength(FLOOD);

    // The peer's link opens: the queue is flushed in one turn (ChatModule.flushQueue)...
    for (const m of queued) cache.markSent(m.id);
    // ...and the receipts come back in lists of at most 1000 ids, one frame a turn.
    for (const ids of chunkIds(queued.map((m) => m.id))) {
      await vi.advanceTimersByTimeAsync(0);
      cache.markDelivered(ids);
    }
    await vi.runAllTimersAsync();

    expect(host.refused).toBe(0);
    expect(sink.texts("warn")).toEqual([]);
    // One batch per thousand sent marks and one per receipt, instead of a command per message.
    expect(host.count("db_mark_delivered_batch")).toBe(20);
    expect(host.count("db_mark_delivered")).toBe(0);
    const stored = [...host.rows.values()].filter((r) => r.deliveryStatus === 2).length;
    expect(stored).toBe(FLOOD);

    // After a restart the messages show as delivered.
    const again = await startPage(host);
    const shown = again.cache.conversationMessages(A, B).map((m) => again.cache.deliveryStatusOf(m, A));
    expect(shown.filter((s) => s === "delivered")).toHaveLength(FLOOD);
  });

  it("stores every message and reaction of a flood that arrives at once", async () => {
    // A core that writes 2000 messages a second: the retries of a refused write come too soon.
    const host = new FakeHost(4096, 20, 10);
    const { cache, sink } = await startPage(host);
    // A peer's queue arrives when its link opens, with reactions made meanwhile.
    for (let n = 0; n < FLOOD; n++) {
      cache.addMessage({
        id: id(n),
        senderPeerId: B,
        senderName: "Bob",
        recipientPeerId: A,
        body: `m${n}`,
        timestamp: T0 + n,
        encrypted: true,
        messageType: "text",
      });
    }
    for (let n = 0; n < FLOOD_REACTIONS; n++) cache.addReaction(id(n), "👍", B);
    // Long enough for every write and every retry (10,000 messages at 2000 a second).
    await vi.advanceTimersByTimeAsync(60_000);

    expect(host.refused).toBe(0);
    expect(host.peakQueued).toBeLessThanOrEqual(MAX_IN_FLIGHT);
    expect(sink.texts("warn")).toEqual([]);
    expect(sink.texts("error")).toEqual([]);
    expect(host.rows.size).toBe(FLOOD);
    expect(host.reactions.size).toBe(FLOOD_REACTIONS);
    expect(cache.writesPending()).toBe(0);

    const again = await startPage(host);
    expect(again.cache.conversationMessages(A, B)).toHaveLength(FLOOD);
    expect(again.cache.hasReacted(id(FLOOD_REACTIONS - 1), "👍", B)).toBe(true);
  });
});
