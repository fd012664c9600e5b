import { describe, expect, it, vi } from "vitest";
import { ulidTimePrefix } from "../core/random";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import type { FakeDataChannel } from "../testing/fake-rtc";
import type { ChatModule } from "./chat";
import type { ChatMessage } from "./conversation-cache";
import type { ConversationsModule } from "../compose/messaging";
import { StoreQuota } from "./store-quota";

useFakeNetwork();

const T0 = 1_700_000_000_000;
const FLOOD = 10_000;

/** LOW's message n to HIGH, as LOW's store holds it with `status` (0 queued, 2 delivered). */
function row(n: number, status: number): ChatMessage & { deliveryStatus: number } {
  const id = `${ulidTimePrefix(T0 + n)}${String(n).padStart(16, "0")}`;
  return {
    id,
    senderPeerId: LOW,
    senderName: "l",
    recipientPeerId: HIGH,
    body: FakeCore.seal({ scheme: "peer", sender: LOW, recipient: HIGH, id, kind: "message", text: `m${n}` }),
    timestamp: T0 + n,
    encrypted: true,
    messageType: "text",
    deliveryStatus: status,
  };
}

/**
 * A client whose store answers `rows` for the message load, with the hourly
 * store quota of a real page; with `writeMs`, its store writes a new message
 * in that time, one after the other.
 */
function client(
  relay: FakeRelay,
  peerId: string,
  rows: readonly unknown[],
  quota = new StoreQuota(() => Date.now()),
  writeMs = 0,
) {
  const core = new FakeCore(peerId);
  const call = core.bridge.call.bind(core.bridge);
  let writes = Promise.resolve();
  core.bridge.call = vi.fn((command: string, args?: object) => {
    if (command === "db_get_all_messages") return Promise.resolve(rows);
    if (command !== "db_add_message" || writeMs === 0) return call(command, args);
    const written = writes.then(() => new Promise<void>((r) => setTimeout(r, writeMs))).then(() => call(command, args));
    writes = written.then(() => undefined);
    return written;
  });
  const c = fakeClient(relay, core, undefined, { quota });
  const feature = <T>(name: string) => c.session.feature(name) as T;
  return { ...c, cache: feature<ConversationsModule>("conversations").cache, chat: feature<ChatModule>("chat") };
}

type Client = ReturnType<typeof client>;

/** How LOW shows its messages to HIGH, by mark. */
function marks(low: Client): Record<string, number> {
  const out: Record<string, number> = {};
  for (const m of low.cache.conversationMessages(LOW, HIGH)) {
    const status = low.cache.deliveryStatusOf(m, LOW) ?? "none";
    out[status] = (out[status] ?? 0) + 1;
  }
  return out;
}

/** The ids LOW's store was told are delivered (or read). */
function storedDelivered(low: Client): Set<string> {
  const ids = new Set<string>();
  for (const { command, args } of low.core.stored) {
    if (command === "db_mark_delivered_batch" && (args.status as number) >= 2)
      for (const id of args.ids as string[]) ids.add(id);
    if (command === "db_mark_delivered" && (args.status as number) >= 2) ids.add(args.id as string);
  }
  return ids;
}

describe("every message the receiver holds ends delivered at its sender, whichever way it came", () => {
  it.each([
    // LOW's store says "sent" (the link closed before they arrived); HIGH
    // gets them by its history-sync request when the link opens again.
    { what: "sent ones the receiver lacks, which come by history sync", status: 1, held: false, earlier: 0 },
    // Both stores hold them, but the receipts were lost (LOW restarted, or
    // the link closed with the receipts still waiting).
    { what: "sent ones the receiver already holds, whose receipts were lost", status: 1, held: true, earlier: 0 },
    // A queue flushed when the link opens, which HIGH also gets in LOW's
    // history-sync answer; earlier traffic this hour leaves too little of
    // HIGH's storage quota for LOW to take both copies.
    {
      what: "a queue that comes twice, by chat and in a history-sync answer, with the hourly quota nearly spent",
      status: 0,
      held: false,
      earlier: 1611,
    },
  ])(
    "$what",
    async ({ status, held, earlier }) => {
      const relay = new FakeRelay();
      const rows = Array.from({ length: FLOOD }, (_, n) => row(n, status));
      const quota = new StoreQuota(() => Date.now());
      quota.charge(LOW, earlier, 0);
      const low = client(relay, LOW, rows);
      const high = client(relay, HIGH, held ? rows.map((r) => ({ ...r, deliveryStatus: 0 })) : [], quota);
      await low.session.start();
      expect(marks(low)).toEqual({ [status === 0 ? "queued" : "sent"]: FLOOD });
      await high.session.start();
      // Time for the link, the flush, the answers and every receipt (at most 2 frames a second).
      for (let s = 0; s < 60; s++) await flush(1000);

      expect(high.cache.conversationMessages(HIGH, LOW)).toHaveLength(FLOOD);
      expect(marks(low)).toEqual({ delivered: FLOOD });
      // And so they stay after a restart.
      expect(low.cache.writesPending()).toBe(0);
      expect(storedDelivered(low).size).toBe(FLOOD);
    },
    120_000,
  );

  it("a queue whose receipts reach a sender too busy to take them as they come", async () => {
    // HIGH stores the queue over 50 s, so its receipts go out paced over
    // that time; LOW's page is too busy to handle them for 36 s and then
    // takes the receipts of those 36 s in one go, past its limit of 60
    // receipt frames in a window: the frames past it are dropped unseen.
    const relay = new FakeRelay();
    const low = client(
      relay,
      LOW,
      Array.from({ length: FLOOD }, (_, n) => row(n, 0)),
    );
    const high = client(relay, HIGH, [], undefined, 5);
    await low.session.start();
    await high.session.start();
    await flush(100);
    const channel = low.session.connMgr.get(HIGH)!.dataChannel as unknown as FakeDataChannel;
    const handle = channel.onmessage!;
    const held: Array<{ data: unknown }> = [];
    const isReceipt = (ev: { data: unknown }) => String(ev.data).includes('"type":"message-delivered"');
    channel.onmessage = (ev) => (isReceipt(ev) ? void held.push(ev) : handle(ev));
    await flush(36_000);
    channel.onmessage = handle;
    expect(held.length).toBeGreaterThan(60);
    held.splice(0).forEach(handle);
    await flush(0);
    expect(low.metrics.get("webrtc.rate_limited")).toBeGreaterThan(0);
    for (let s = 0; s < 30; s++) await flush(1000);

    expect(high.cache.conversationMessages(HIGH, LOW)).toHaveLength(FLOOD);
    expect(marks(low)).toEqual({ delivered: FLOOD });
    expect(storedDelivered(low).size).toBe(FLOOD);
  }, 120_000);
});
