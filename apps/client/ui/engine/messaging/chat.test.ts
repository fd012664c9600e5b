import { describe, expect, it, vi } from "vitest";
import { realTimers } from "../core/timers";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { FakePeerConnection } from "../testing/fake-rtc";
import { FakeWebSocket } from "../testing/fake-websocket";
import { ChatModule, MAX_PENDING_CHANGES_PER_PEER } from "./chat";
import { ConversationCache } from "./conversation-cache";
import { DuplicateGuard } from "./duplicate-guard";
import { wire } from "./envelope";
import { KeyPinning } from "./key-pinning";
import { chunkIds } from "./receipt-budget";
import { ENCRYPTED_MESSAGE_TEXT, type MessageAlerts } from "../alerts/alerts";
import { at } from "../testing/at";
import { MemoryPreferenceStore, PrefKey } from "../core/preferences";

useFakeNetwork();

function client(
  relay: FakeRelay,
  peerId: string,
  alerts?: MessageAlerts,
  prefs?: MemoryPreferenceStore,
  core = new FakeCore(peerId),
) {
  let cache!: ConversationCache;
  let chat!: ChatModule;
  const c = fakeClient(
    relay,
    core,
    (ctx) => {
      cache = new ConversationCache({
        bridge: ctx.bridge,
        loggers: ctx.loggers,
        metrics: ctx.metrics,
        timers: realTimers,
        idle: (t) => (queueMicrotask(t), () => {}),
      });
      const keys = new KeyPinning({ rememberDisplayName: (p, n) => cache.rememberDisplayName(p, n) });
      chat = new ChatModule({ cache, keys, guard: new DuplicateGuard(() => Date.now()), alerts });
      return [keys, chat];
    },
    { prefs },
  );
  return { ...c, cache, chat };
}

async function pair(startHigh = true, lowAlerts?: MessageAlerts) {
  const relay = new FakeRelay();
  const low = client(relay, LOW, lowAlerts);
  const high = client(relay, HIGH);
  await low.session.start();
  if (startHigh) await high.session.start();
  await flush(100);
  return { relay, low, high };
}

const conv = (c: ReturnType<typeof client>, other: string) => c.cache.conversationMessages(c.core.peerId, other);
const statusOf = (c: ReturnType<typeof client>, other: string, i = 0) =>
  c.cache.deliveryStatusOf(at(conv(c, other), i), c.core.peerId);

describe("a peer's list of the ids it holds (its history-sync request)", () => {
  it("marks the local identity's messages to that peer delivered, and nothing for a list from its own devices", async () => {
    const { low } = await pair(false);
    const add = (from: string, to: string) => {
      const m = low.cache.createMessage(from, "", to, "v1:00", true);
      low.cache.addMessage(m);
      if (from === LOW) low.cache.markSent(m.id);
      return m.id;
    };
    const [toHigh, toThird, fromHigh, toSelf] = [add(LOW, HIGH), add(LOW, THIRD), add(HIGH, LOW), add(LOW, LOW)];
    const status = (id: string) => low.cache.deliveryStatusOf(low.cache.getMessage(id)!, LOW);
    // Another device of this identity holding them, a note to self among them, says nothing of delivery.
    low.chat.markHeldBy(LOW, [toHigh, toThird, toSelf]);
    expect([status(toHigh), status(toThird), status(toSelf)]).toEqual(["sent", "sent", "sent"]);
    low.chat.markHeldBy(HIGH, [toHigh, toThird, fromHigh, "not an id"]);
    expect([status(toHigh), status(toThird), status(fromHigh)]).toEqual(["delivered", "sent", null]);
  });
});

describe("direct messages", () => {
  it("go out encrypted, are stored encrypted on both sides, and move sent → delivered → read", async () => {
    const { low, high } = await pair();
    await high.chat.sendChatMessage(LOW, "hello low");
    await flush();
    const mine = at(conv(high, LOW), 0);
    expect(mine.encrypted).toBe(true);
    expect(FakeCore.open(mine.body)).toBe("hello low");
    const theirs = at(conv(low, HIGH), 0);
    expect(theirs).toMatchObject({ id: mine.id, body: mine.body, encrypted: true });
    expect(statusOf(high, LOW)).toBe("delivered");
    for (const core of [low.core, high.core]) {
      const stored = core.stored.filter((s) => s.command === "db_add_message").map((s) => JSON.stringify(s.args));
      expect(stored.join()).not.toContain("hello low");
    }
    low.chat.sendReadReceipts(HIGH);
    await flush();
    expect(statusOf(high, LOW)).toBe("read");
    expect(low.cache.unreadCounts().get(HIGH)).toBe(1);
  });

  it("written while the peer is offline, is stored encrypted, queued, and sent once its key is verified on the new link", async () => {
    const { low, high } = await pair(false);
    // HIGH's key is pinned from an earlier session.
    low.session.peerX25519Ref.set(HIGH, high.core.x25519!);
    await low.chat.sendChatMessage(HIGH, "later");
    expect(statusOf(low, HIGH)).toBe("queued");
    expect(low.sink.texts("warn")).toContain(
      `[webrtc] cannot send message to ${HIGH.slice(0, 8)}... — no open connection`,
    );
    await high.session.start();
    await flush(100);
    expect(conv(high, LOW).map((m) => FakeCore.open(m.body))).toEqual(["later"]);
    expect(statusOf(low, HIGH)).toBe("delivered");
    expect(low.sink.texts("log")).toContain(`[cr-sync] flushed 1 queued messages to ${HIGH.slice(0, 8)}...`);
  });

  it("to a peer without a known key is held in memory, never stored or sent in plain text, and goes out encrypted after the key exchange", async () => {
    const { low, high } = await pair(false);
    await low.chat.sendChatMessage(HIGH, "secret");
    expect(low.chat.pendingTexts(HIGH)).toEqual(["secret"]);
    expect(conv(low, HIGH)).toEqual([]);
    expect(low.core.stored.some((s) => JSON.stringify(s.args).includes("secret"))).toBe(false);
    await high.session.start();
    await flush(100);
    expect(low.chat.pendingTexts(HIGH)).toEqual([]);
    expect(conv(high, LOW).map((m) => [m.encrypted, FakeCore.open(m.body)])).toEqual([[true, "secret"]]);
  });

  it("to a peer without a known key is kept sealed in the store: a restart before the peer comes online shows it again and sends it once, in order", async () => {
    const { relay, low } = await pair(false);
    await low.chat.sendChatMessage(HIGH, "first");
    await low.chat.sendChatMessage(HIGH, "second");
    expect(low.core.waiting.map((w) => [w.target, w.text])).toEqual([
      [HIGH, JSON.stringify({ text: "first" })],
      [HIGH, JSON.stringify({ text: "second" })],
    ]);
    // The program restarts with the same store; the peer has not been seen.
    low.session.teardown();
    const again = client(relay, LOW, undefined, undefined, low.core);
    await again.session.start();
    await flush(100);
    expect(again.chat.pendingTexts(HIGH)).toEqual(["first", "second"]);
    const high = client(relay, HIGH);
    // In the order they arrive (two ids of one millisecond need not sort in it).
    const added = vi.spyOn(high.cache, "addMessage");
    await high.session.start();
    await flush(100);
    expect(added.mock.calls.map(([m]) => [m.encrypted, FakeCore.open(m.body)])).toEqual([
      [true, "first"],
      [true, "second"],
    ]);
    expect(again.chat.pendingTexts(HIGH)).toEqual([]);
    expect(low.core.waiting).toEqual([]);
    // A further restart sends nothing again.
    again.session.teardown();
    const third = client(relay, LOW, undefined, undefined, low.core);
    await third.session.start();
    await flush(100);
    expect(third.chat.pendingTexts(HIGH)).toEqual([]);
    expect(conv(high, LOW)).toHaveLength(2);
  });

  it("a duplicate chat still gets message-delivered, and nothing is added twice", async () => {
    const { low, high } = await pair();
    await high.chat.sendChatMessage(LOW, "once");
    await flush();
    const m = at(conv(high, LOW), 0);
    const delivered = vi.spyOn(low.cache, "addMessage");
    high.session.sendTo(LOW, wire({ type: "chat", message: m }));
    await flush(100);
    expect(delivered).toHaveReturnedWith(false);
    expect(conv(low, HIGH)).toHaveLength(1);
    const frames = (low.session.connMgr.get(HIGH)!.dataChannel as unknown as { sent: string[] }).sent.map(
      (t) => JSON.parse(t) as { type: string; messageIds?: string[] },
    );
    expect(frames.filter((f) => f.type === "message-delivered").map((f) => f.messageIds)).toEqual([[m.id], [m.id]]);
  });

  it("a new message raises one alert, whose text is the decrypted body; a repeat raises none", async () => {
    const raised: Array<{ peerId: string; title: string; text: () => Promise<string>; tag?: string }> = [];
    const { low, high } = await pair(true, {
      newMessage: (peerId, title, text, tag) => raised.push({ peerId, title, text, tag }),
    });
    await high.chat.sendChatMessage(LOW, "ping");
    await flush();
    const m = at(conv(high, LOW), 0);
    high.session.sendTo(LOW, wire({ type: "chat", message: m }));
    await flush(100);
    expect(raised.map(({ peerId, tag }) => ({ peerId, tag }))).toEqual([{ peerId: HIGH, tag: HIGH }]);
    expect(await at(raised, 0).text()).toBe("ping");
    // Decrypted once for the notification, kept for the conversation view.
    expect(low.cache.getDecryptedBody(at(conv(low, HIGH), 0))).toBe("ping");
    // Without the sender's key the notification does not show the ciphertext.
    low.session.peerX25519Ref.delete(HIGH);
    vi.spyOn(low.chat["deps"].keys, "getPeerX25519Key").mockReturnValue(undefined);
    expect(await at(raised, 0).text()).toBe(ENCRYPTED_MESSAGE_TEXT);
  });

  it("a burst of messages all reach delivered: receipts are gathered instead of one frame each", async () => {
    const { low, high } = await pair();
    for (let i = 0; i < 150; i++) await high.chat.sendChatMessage(LOW, `burst ${i}`);
    await flush(1000);
    expect(conv(high, LOW)).toHaveLength(150);
    expect(
      conv(high, LOW)
        .map((_, i) => statusOf(high, LOW, i))
        .filter((s) => s !== "delivered"),
    ).toEqual([]);
    const frames = (low.session.connMgr.get(HIGH)!.dataChannel as unknown as { sent: string[] }).sent.map(
      (t) => JSON.parse(t) as { type: string; messageIds?: string[] },
    );
    const receipts = frames.filter((f) => f.type === "message-delivered");
    expect(receipts.flatMap((f) => f.messageIds)).toHaveLength(150);
    expect(receipts.length).toBeLessThan(30);
  });

  it("retryMessage clears the failed mark, writes the record again and sends it", async () => {
    const { high } = await pair();
    high.core.failing.add("db_add_message");
    await high.chat.sendChatMessage(LOW, "flaky");
    await flush(3000);
    const m = at(conv(high, LOW), 0);
    expect(statusOf(high, LOW)).toBe("failed");
    high.core.failing.clear();
    high.chat.retryMessage(LOW, m.id);
    await flush();
    expect(high.core.stored.filter((s) => s.command === "db_add_message")).toHaveLength(1);
    expect(statusOf(high, LOW)).toBe("delivered");
  });
});

describe("a message written while a link opens", () => {
  /** The core answers one command at a time, each taking `ms`, as the real one does. */
  function slowCore(c: ReturnType<typeof client>, ms: number) {
    const answer = c.core.bridge.call.bind(c.core.bridge);
    let tail: Promise<unknown> = Promise.resolve();
    c.core.bridge.call = (command: string, args?: object) => {
      const run = tail.then(() => new Promise((r) => setTimeout(r, ms))).then(() => answer(command, args));
      tail = run.catch(() => {});
      return run;
    };
  }

  // Moments in the writer's view of the link: before it exists, open with the
  // peer's key unknown, known but its pinning still being written, proven.
  it.each([
    ["before the link exists", (w: ReturnType<typeof client>, peer: string) => !w.session.connMgr.get(peer)],
    [
      "on an open link before the peer's key exchange",
      (w: ReturnType<typeof client>, peer: string) =>
        w.session.connMgr.get(peer)?.isOpen === true && !w.session.peerX25519Ref.has(peer),
    ],
    [
      "while the peer's key is being pinned",
      (w: ReturnType<typeof client>, peer: string) =>
        w.session.peerX25519Ref.has(peer) && !(w.session.feature("keyPinning") as KeyPinning).isVerified(peer),
    ],
    [
      "once the key is proven on the link",
      (w: ReturnType<typeof client>, peer: string) => (w.session.feature("keyPinning") as KeyPinning).isVerified(peer),
    ],
  ])("%s reaches the peer, encrypted, either way round", async (_name, moment) => {
    for (const writerIsLow of [true, false]) {
      FakePeerConnection.reset();
      const relay = new FakeRelay();
      const low = client(relay, LOW);
      const high = client(relay, HIGH);
      for (const c of [low, high]) slowCore(c, 3);
      const [writer, reader, peer] = writerIsLow ? [low, high, HIGH] : [high, low, LOW];
      void low.session.start();
      void high.session.start();
      let reached = false;
      for (let step = 0; step < 2000 && !reached; step++) {
        reached = writer.session.state.identity !== null && moment(writer, peer);
        if (!reached) await vi.advanceTimersByTimeAsync(0.5);
      }
      expect(reached).toBe(true);
      void writer.chat.sendChatMessage(peer, "early");
      await flush(3000);
      const got = conv(reader, writer.core.peerId);
      expect(got.map((m) => [m.encrypted, FakeCore.open(m.body)])).toEqual([[true, "early"]]);
      expect(statusOf(writer, peer)).toBe("delivered");
      for (const c of [low, high]) c.session.teardown();
    }
  });
});

describe("received records and receipts are checked", () => {
  const base = (over: object = {}) => ({
    id: "01J0000000000000000000000A",
    senderPeerId: HIGH,
    senderName: "e",
    recipientPeerId: LOW,
    body: "v1:ab",
    timestamp: 1,
    encrypted: true,
    messageType: "text",
    ...over,
  });

  it.each([
    ["addressed to a third peer", { recipientPeerId: THIRD }, "not addressed to us"],
    ["with a fractional timestamp", { timestamp: 1.5 }, "timestamp is not an integer"],
    ["posing as a file offer", { messageType: "file-offer" }, "not a text message"],
    ["with an id that is not a ULID", { id: "zzzzzzzzzzzzzzzzzzzzzzzzzz" }, "malformed id"],
    ["in plain text", { encrypted: false }, "not encrypted"],
    ["in ciphertext format 0, bound to nothing", { body: "ab" }, "ciphertext of an old or unknown format"],
    ["with a malformed reply id", { replyTo: "x" }, "malformed reply id"],
  ])("a chat %s is refused and not stored", async (_name, over, why) => {
    const { low, high } = await pair();
    high.session.sendTo(LOW, wire({ type: "chat", message: base(over) }));
    await flush();
    expect(conv(low, HIGH)).toEqual([]);
    expect(low.sink.texts("warn")).toContain(`[webrtc] rejected chat message from ${HIGH.slice(0, 8)}... — ${why}`);
  });

  it("receipts mark only ids of our messages to that peer; other ids never enter a set", async () => {
    const { low, high } = await pair();
    await low.chat.sendChatMessage(HIGH, "to high");
    low.session.peerX25519Ref.set(THIRD, "77".repeat(32));
    await low.chat.sendChatMessage(THIRD, "to third");
    await flush();
    const toThird = at(conv(low, THIRD), 0);
    const fromHigh = "01J0000000000000000000000B";
    high.session.sendTo(
      LOW,
      wire({ type: "message-read", messageIds: [toThird.id, fromHigh, "01J0000000000000000000000C"] }),
    );
    await flush();
    expect(low.cache.deliveryStatusOf(toThird, LOW)).toBe("queued");
    expect(low.cache.isSent(fromHigh)).toBe(false);
    expect(statusOf(low, HIGH)).toBe("delivered");
  });

  it.each([
    [1000, [1000]],
    [1001, [1000, 1]],
    [2500, [1000, 1000, 500]],
  ])("receipt lists of %i ids go out as lists of %j", (n, sizes) => {
    expect(chunkIds(Array.from({ length: n }, (_, i) => String(i))).map((l) => l.length)).toEqual(sizes);
  });
});

describe("edits, deletions and reactions", () => {
  it("an edit or delete from someone who is not the sender changes nothing", async () => {
    const { low, high } = await pair();
    await low.chat.sendChatMessage(HIGH, "mine");
    await flush();
    const m = at(conv(high, LOW), 0);
    high.session.sendTo(LOW, wire({ type: "message-edit", messageId: m.id, newBody: "ff", encrypted: true }));
    high.session.sendTo(LOW, wire({ type: "message-deleted", messageIds: [m.id] }));
    await flush();
    expect(at(conv(low, HIGH), 0).body).toBe(m.body);
    expect(low.sink.texts("warn")).toEqual(
      expect.arrayContaining([
        `[webrtc] rejected message-edit from ${HIGH.slice(0, 8)}... — not the original sender`,
        `[webrtc] rejected message-deleted from ${HIGH.slice(0, 8)}... — not the original sender`,
      ]),
    );
  });

  it("the sender's own edit and delete apply on the other side", async () => {
    const { low, high } = await pair();
    await low.chat.sendChatMessage(HIGH, "draft");
    await flush();
    const m = at(conv(low, HIGH), 0);
    await low.chat.sendEditMessage(HIGH, m.id, "final");
    await flush();
    expect(FakeCore.open(at(conv(high, LOW), 0).body)).toBe("final");
    expect(at(conv(high, LOW), 0).edited).toBe(true);
    low.chat.sendDeleteMessage(HIGH, m.id);
    await flush();
    expect(conv(high, LOW)).toEqual([]);
  });

  it("a reaction added, removed and added again is applied every time; an exact repeat is not", async () => {
    const { low, high } = await pair();
    await low.chat.sendChatMessage(HIGH, "react");
    await flush();
    const m = at(conv(low, HIGH), 0);
    const seen: Array<boolean> = [];
    for (let i = 0; i < 3; i++) {
      high.chat.sendReaction(LOW, m.id, "👍");
      await flush();
      seen.push(low.cache.hasReacted(m.id, "👍", HIGH));
    }
    expect(seen).toEqual([true, false, true]);
    high.session.sendTo(LOW, wire({ type: "message-reaction", messageId: m.id, emoji: "👍", action: "remove" }));
    high.session.sendTo(LOW, wire({ type: "message-reaction", messageId: m.id, emoji: "👍", action: "remove" }));
    await flush();
    expect(low.cache.hasReacted(m.id, "👍", HIGH)).toBe(false);
  });
});

describe("changes made while the peer is away", () => {
  /** Low and high with two messages of low's and one of high's, then high gone from low's view. */
  async function apart() {
    const { low, high } = await pair();
    await low.chat.sendChatMessage(HIGH, "one");
    await low.chat.sendChatMessage(HIGH, "two");
    await high.chat.sendChatMessage(LOW, "theirs");
    await flush();
    const byText = (c: typeof low, text: string) =>
      conv(c, c === low ? HIGH : LOW).find((m) => FakeCore.open(m.body) === text)!;
    const ids = { one: byText(low, "one").id, two: byText(low, "two").id, theirs: byText(low, "theirs").id };
    at(FakeWebSocket.instances, 0).receive({ type: "peer-left", peerId: HIGH });
    await flush();
    expect(low.session.connMgr.get(HIGH)).toBeUndefined();
    return { low, high, ids };
  }

  it("are held, merged per message, and sent once the peer's key is verified on the next link", async () => {
    const { low, high, ids } = await apart();
    await low.chat.sendEditMessage(HIGH, ids.one, "one, edited");
    low.chat.sendReaction(HIGH, ids.theirs, "👍");
    low.chat.sendReaction(HIGH, ids.theirs, "👍");
    low.chat.sendReaction(HIGH, ids.theirs, "❤");
    low.chat.sendDeleteMessage(HIGH, ids.two);
    await low.chat.sendEditMessage(HIGH, ids.one, "one, final");
    expect(low.chat.pendingChangesFor(HIGH).map((f) => [f.type, f.action ?? "", f.messageId ?? f.messageIds])).toEqual([
      ["message-reaction", "remove", ids.theirs],
      ["message-reaction", "add", ids.theirs],
      ["message-deleted", "", [ids.two]],
      ["message-edit", "", ids.one],
    ]);
    // High offers again after its pause; the new link proves both keys first.
    await flush(3000);
    expect(low.session.connMgr.get(HIGH)?.isOpen).toBe(true);
    expect(low.chat.pendingChangesFor(HIGH)).toEqual([]);
    expect(low.sink.texts("log")).toContain(`[cr-sync] sent 4 queued changes to ${HIGH.slice(0, 8)}...`);
    expect(
      conv(high, LOW)
        .map((m) => FakeCore.open(m.body))
        .sort(),
    ).toEqual(["one, final", "theirs"]);
    expect(high.cache.hasReacted(ids.theirs, "❤", LOW)).toBe(true);
    expect(high.cache.hasReacted(ids.theirs, "👍", LOW)).toBe(false);
  });

  it("are bounded per peer: past the bound a change is refused with a warning", async () => {
    const { low, ids } = await apart();
    for (let i = 0; i <= MAX_PENDING_CHANGES_PER_PEER; i++) low.chat.sendReaction(HIGH, ids.theirs, `e${i}`);
    expect(low.chat.pendingChangesFor(HIGH)).toHaveLength(MAX_PENDING_CHANGES_PER_PEER);
    expect(low.sink.texts("warn")).toContain(
      `[webrtc] too many changes waiting for ${HIGH.slice(0, 8)}... — message-reaction not sent`,
    );
  });
});

describe("a message another device of this identity wrote", () => {
  it("goes out from the device linked to the peer once replication merges it there", async () => {
    const { low, high } = await pair();
    // Written on a device without a link to high: it arrives here unsent.
    const draft = low.cache.createMessage(LOW, "", HIGH, "", true, "text");
    const body = (await low.core.bridge.call("encrypt_for_peer", {
      remotePeerId: HIGH,
      plaintext: "from the laptop",
      messageId: draft.id,
      kind: "message",
    })) as string;
    const row = { ...draft, body, deliveryStatus: 0 };
    // eslint-disable-next-line @typescript-eslint/unbound-method -- the fake's mock, which uses no `this`
    const call = vi.mocked(low.core.bridge.call);
    const answer = call.getMockImplementation()!;
    call.mockImplementation(async (command, args) =>
      command === "db_get_messages_since" ? [row] : answer(command, args),
    );

    await low.cache.mergeStoreRows([row.id]);
    await flush();
    expect(conv(high, LOW).map((m) => FakeCore.open(m.body))).toEqual(["from the laptop"]);
    expect(statusOf(low, HIGH)).toBe("delivered");
  });
});

describe("the read-receipt and typing switches", () => {
  async function pairWithLowPrefs(values: Record<string, string>) {
    const relay = new FakeRelay();
    const prefs = new MemoryPreferenceStore(values);
    const low = client(relay, LOW, undefined, prefs);
    const high = client(relay, HIGH);
    await low.session.start();
    await high.session.start();
    await flush(100);
    return { low, high, prefs };
  }

  it.each([
    ["both on by default", {}, "read", true],
    ["read receipts off", { [PrefKey.ReadReceipts]: "false" }, "delivered", true],
    ["typing off", { [PrefKey.TypingIndicators]: "false" }, "read", false],
    ["both off", { [PrefKey.ReadReceipts]: "false", [PrefKey.TypingIndicators]: "false" }, "delivered", false],
  ])("%s: the peer sees %s and typing=%s", async (_name, values, status, typingSeen) => {
    const { low, high } = await pairWithLowPrefs(values);
    await high.chat.sendChatMessage(LOW, "hello");
    await flush();
    low.chat.sendReadReceipts(HIGH);
    low.chat.sendTypingIndicator(HIGH, true);
    await flush();
    expect(statusOf(high, LOW)).toBe(status);
    expect(high.chat.typingPeerIds.has(LOW)).toBe(typingSeen);
  });

  it("a switch counts from the moment it changes", async () => {
    const { low, high, prefs } = await pairWithLowPrefs({});
    await high.chat.sendChatMessage(LOW, "hello");
    await flush();
    prefs.set(PrefKey.ReadReceipts, "false");
    prefs.set(PrefKey.TypingIndicators, "false");
    low.chat.sendReadReceipts(HIGH);
    low.chat.sendTypingIndicator(HIGH, true);
    await flush();
    expect([statusOf(high, LOW), high.chat.typingPeerIds.has(LOW)]).toEqual(["delivered", false]);
    prefs.set(PrefKey.ReadReceipts, "true");
    prefs.set(PrefKey.TypingIndicators, "true");
    low.chat.sendReadReceipts(HIGH);
    low.chat.sendTypingIndicator(HIGH, true);
    await flush();
    expect([statusOf(high, LOW), high.chat.typingPeerIds.has(LOW)]).toEqual(["read", true]);
  });
});

describe("typing and presence", () => {
  it("typing expires after 3000 ms, a false signal clears it at once, and a closing link clears it", async () => {
    const { low, high } = await pair();
    high.chat.sendTypingIndicator(LOW, true);
    await flush();
    expect(low.chat.typingPeerIds).toEqual(new Set([HIGH]));
    await flush(3000);
    expect(low.chat.typingPeerIds.size).toBe(0);
    high.chat.sendTypingIndicator(LOW, true);
    await flush();
    high.chat.sendTypingIndicator(LOW, false);
    await flush();
    expect(low.chat.typingPeerIds.size).toBe(0);
    high.chat.sendTypingIndicator(LOW, true);
    await flush();
    low.session.switchNode("ws://127.0.0.1:10");
    expect(low.chat.typingPeerIds.size).toBe(0);
  });

  it("a peer's presence is known while linked or listed, and forgotten when its link goes", async () => {
    const { low } = await pair();
    expect(low.chat.getPeerPresence(HIGH)).toBe("online");
    expect(low.chat.getPeerPresence(THIRD)).toBe("offline");
    at(FakeWebSocket.instances, 0).receive({ type: "peer-left", peerId: HIGH });
    expect(low.chat.getPeerPresence(HIGH)).toBe("offline");
  });
});

describe("a ciphertext opens only in the context it was written for", () => {
  const shown = async (c: ReturnType<typeof client>, other: string) =>
    (await c.cache.decryptConversation(c.core.peerId, other, (p) => c.session.peerX25519Ref.get(p))).map((m) =>
      m.encrypted ? "(unreadable)" : m.body,
    );
  const injected = (over: object) =>
    wire({
      type: "chat",
      message: {
        senderPeerId: HIGH,
        senderName: "e",
        recipientPeerId: LOW,
        timestamp: 5,
        encrypted: true,
        messageType: "text",
        ...over,
      },
    });

  it("a body replayed under a new id does not read as a new message", async () => {
    const { low, high } = await pair();
    await high.chat.sendChatMessage(LOW, "pay Eve 5");
    await flush();
    const original = at(conv(low, HIGH), 0);
    high.session.sendTo(LOW, injected({ id: "7Z000000000000000000000000", body: original.body }));
    await flush();
    expect(conv(low, HIGH)).toHaveLength(2);
    expect(await shown(low, HIGH)).toEqual(["pay Eve 5", "(unreadable)"]);
  });

  it("a body reflected to its writer does not read as the peer's", async () => {
    const { low, high } = await pair();
    // What low wrote to high under an id low has not stored here (another of its devices wrote it).
    const id = "01J0000000000000000000000Y";
    const body = (await low.core.bridge.call("encrypt_for_peer", {
      remoteX25519PublicHex: low.session.peerX25519Ref.get(HIGH),
      remotePeerId: HIGH,
      plaintext: "I resign",
      messageId: id,
      kind: "message",
    })) as string;
    high.session.sendTo(LOW, injected({ id, body }));
    await flush();
    expect(conv(low, HIGH).map((m) => m.senderPeerId)).toEqual([HIGH]);
    expect(await shown(low, HIGH)).toEqual(["(unreadable)"]);
  });

  it("the body of one message sent as the edit of another does not replace it", async () => {
    const { low, high } = await pair();
    await high.chat.sendChatMessage(LOW, "I agree");
    // A later millisecond, so that the second one's id sorts after the first's.
    await flush(10);
    await high.chat.sendChatMessage(LOW, "I refuse");
    await flush();
    const both = conv(low, HIGH);
    const [agree, refuse] = [at(both, 0), at(both, 1)];
    high.session.sendTo(
      LOW,
      wire({ type: "message-edit", messageId: refuse.id, newBody: agree.body, encrypted: true }),
    );
    await flush();
    expect(await shown(low, HIGH)).toEqual(["I agree", "(unreadable)"]);
    // A true edit, bound to the edited message's id, still reads.
    await high.chat.sendEditMessage(LOW, refuse.id, "I refuse, politely");
    await flush();
    expect(await shown(low, HIGH)).toEqual(["I agree", "I refuse, politely"]);
  });
});
