import { describe, expect, it } from "vitest";
import { realTimers } from "../core/timers";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { ChatModule } from "./chat";
import { ConversationCache } from "./conversation-cache";
import { DuplicateGuard } from "./duplicate-guard";
import { wire } from "./envelope";
import { KeyPinning } from "./key-pinning";
import { at } from "../testing/at";

useFakeNetwork();

function client(relay: FakeRelay, peerId: string) {
  const core = new FakeCore(peerId);
  let cache!: ConversationCache;
  let chat!: ChatModule;
  const c = fakeClient(relay, core, (ctx) => {
    cache = new ConversationCache({
      bridge: ctx.bridge,
      loggers: ctx.loggers,
      metrics: ctx.metrics,
      timers: realTimers,
      idle: (t) => (queueMicrotask(t), () => {}),
    });
    const keys = new KeyPinning({ rememberDisplayName: (p, n) => cache.rememberDisplayName(p, n) });
    chat = new ChatModule({ cache, keys, guard: new DuplicateGuard(() => Date.now()) });
    return [keys, chat];
  });
  return { ...c, cache, chat };
}

async function pair() {
  const relay = new FakeRelay();
  const low = client(relay, LOW);
  const high = client(relay, HIGH);
  await low.session.start();
  await high.session.start();
  await flush(100);
  return { low, high };
}

type Client = ReturnType<typeof client>;
const only = (c: Client, other: string) => at(c.cache.conversationMessages(c.core.peerId, other), 0);
const receiptsFrom = (c: Client, to: string) =>
  (c.session.connMgr.get(to)!.dataChannel as unknown as { sent: string[] }).sent
    .map((t) => JSON.parse(t) as { type?: unknown; messageIds?: string[] })
    .filter((f) => f.type === "message-delivered");

/** Holds the recipient's message writes until released. */
function holdWrites(c: Client) {
  // eslint-disable-next-line @typescript-eslint/unbound-method -- only the mock's implementation is read and replaced
  const call = c.core.bridge.call as unknown as {
    getMockImplementation(): (command: string, args?: object) => Promise<unknown>;
    mockImplementation(f: (command: string, args?: object) => Promise<unknown>): void;
  };
  const real = call.getMockImplementation();
  const held: Array<() => void> = [];
  call.mockImplementation((command, args) =>
    command === "db_add_message"
      ? new Promise<void>((go) => held.push(go)).then(() => real(command, args))
      : real(command, args),
  );
  return () => held.splice(0).forEach((go) => go());
}

describe("message-delivered waits for the store", () => {
  it("goes out only after the received message's write has succeeded", async () => {
    const { low, high } = await pair();
    const release = holdWrites(low);
    await high.chat.sendChatMessage(LOW, "kept?");
    await flush(200);
    const m = only(high, LOW);
    expect(only(low, HIGH).id).toBe(m.id);
    expect(receiptsFrom(low, HIGH)).toEqual([]);
    expect(high.cache.deliveryStatusOf(m, HIGH)).toBe("sent");

    release();
    await flush(200);
    expect(receiptsFrom(low, HIGH).flatMap((f) => f.messageIds ?? [])).toEqual([m.id]);
    expect(high.cache.deliveryStatusOf(m, HIGH)).toBe("delivered");
  });

  it("is never sent for a message whose write failed, which shows as not saved; a repeat gets none either", async () => {
    const { low, high } = await pair();
    low.core.failing.add("db_add_message");
    await high.chat.sendChatMessage(LOW, "lost");
    await flush(3000);
    const m = only(high, LOW);
    expect(low.sink.texts("error").some((t) => t.includes("failed to persist message after 3 attempts"))).toBe(true);
    expect(low.cache.deliveryStatusOf(only(low, HIGH), LOW)).toBe("not-saved");
    // The sender resends what it never saw confirmed.
    high.session.sendTo(LOW, wire({ type: "chat", message: m }));
    await flush(200);
    expect(receiptsFrom(low, HIGH)).toEqual([]);
    expect(high.cache.deliveryStatusOf(m, HIGH)).toBe("sent");
  });
});
