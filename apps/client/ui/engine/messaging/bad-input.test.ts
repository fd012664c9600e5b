import { describe, expect, it } from "vitest";
import { realTimers } from "../core/timers";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { ChatModule } from "./chat";
import { ConversationCache } from "./conversation-cache";
import { DuplicateGuard } from "./duplicate-guard";
import { wire } from "./envelope";
import { KeyPinning } from "./key-pinning";

const ULID = "01J0000000000000000000000A";
const P8 = `${HIGH.slice(0, 8)}...`;

useFakeNetwork();

function client(relay: FakeRelay, peerId: string) {
  let cache!: ConversationCache;
  let chat!: ChatModule;
  const c = fakeClient(relay, new FakeCore(peerId), (ctx) => {
    cache = new ConversationCache({
      bridge: ctx.bridge,
      loggers: ctx.loggers,
      metrics: ctx.metrics,
      timers: realTimers,
      idle: (t) => (queueMicrotask(t), () => {}),
    });
    const keys = new KeyPinning();
    chat = new ChatModule({ cache, keys, guard: new DuplicateGuard(() => Date.now()) });
    return [keys, chat];
  });
  return { ...c, cache, chat };
}

const chat = (over: object) => ({
  message: {
    id: ULID,
    senderPeerId: HIGH,
    senderName: "e",
    recipientPeerId: LOW,
    body: "v1:ab",
    timestamp: 1,
    encrypted: true,
    ...over,
  },
});
const long = "x".repeat(40_000);
const ids = (n: number) => Array.from({ length: n }, () => ULID);

// Frame, and the warning it must leave (null: dropped silently, as the protocol wants for that type).
const CASES: Array<[string, object, string | null]> = [
  ["chat", { message: "text" }, `rejected invalid chat message from ${P8.slice(0, 8)}`],
  ["chat", {}, `rejected invalid chat message from ${P8.slice(0, 8)}`],
  ["chat", chat({ senderPeerId: THIRD }), `rejected invalid chat message from ${P8.slice(0, 8)}`],
  ["chat", chat({ body: 5 }), `rejected invalid chat message from ${P8.slice(0, 8)}`],
  ["chat", chat({ body: long }), `rejected invalid chat message from ${P8.slice(0, 8)}`],
  ["chat", chat({ timestamp: "1" }), `rejected invalid chat message from ${P8.slice(0, 8)}`],
  // A time past what a Date holds broke every opening of the conversation.
  ["chat", chat({ timestamp: 9e15 }), `rejected chat message from ${P8} — timestamp out of range`],
  ["chat", chat({ timestamp: -1 }), `rejected chat message from ${P8} — timestamp out of range`],
  ["chat", chat({ id: "not-a-ulid" }), `rejected chat message from ${P8} — malformed id`],
  ["chat", chat({ recipientPeerId: THIRD }), `rejected chat message from ${P8} — not addressed to us`],
  ["chat", chat({ messageType: "file-offer" }), `rejected chat message from ${P8} — not a text message`],
  ["chat", chat({ body: "ab" }), `rejected chat message from ${P8} — ciphertext of an old or unknown format`],
  ["message-delivered", { messageIds: "x" }, null],
  ["message-delivered", { messageIds: ids(1001) }, null],
  ["message-read", { messageIds: [1, 2] }, null],
  ["message-read", { messageIds: [ULID, "01J0000000000000000000000B"] }, null],
  ["message-reaction", { messageId: ULID, emoji: long }, null],
  ["message-reaction", { messageId: 7, emoji: "👍" }, null],
  ["message-reaction", { messageId: "bad", emoji: "👍" }, null],
  ["message-edit", { messageId: ULID, newBody: 3 }, null],
  ["message-edit", { messageId: ULID, newBody: long, encrypted: false }, null],
  ["message-edit", { messageId: ULID, newBody: "ff", encrypted: true }, null],
  ["message-deleted", { messageIds: ids(1001) }, null],
  ["message-deleted", { messageIds: [ULID, "x"] }, null],
  ["typing", { isTyping: "yes" }, null],
  ["presence", { status: ["online"] }, null],
  // Links are proven by their link proof; an older version's key exchange is no frame of a proven link.
  ["key-exchange", { x25519PublicKey: "zz", signature: "s" }, `rejected unknown message type from ${P8.slice(0, 8)}`],
  ["key-exchange", { x25519PublicKey: "ab".repeat(32) }, `rejected unknown message type from ${P8.slice(0, 8)}`],
  ["no-such-type", {}, `rejected unknown message type from ${P8.slice(0, 8)}`],
  ["", {}, `rejected message without type from ${P8.slice(0, 8)}`],
];

describe("bad input from a peer", () => {
  it.each(CASES)("%s %j is dropped, nothing is stored, the link stays open", async (type, fields, warning) => {
    const relay = new FakeRelay();
    const low = client(relay, LOW);
    const high = client(relay, HIGH);
    await low.session.start();
    await high.session.start();
    await flush(100);
    const stored = low.core.stored.length;
    const warnings = low.sink.texts("warn").length;
    high.session.sendTo(LOW, wire({ type, ...fields }));
    await flush();
    expect(low.core.stored.slice(stored)).toEqual([]);
    expect(low.cache.conversationMessages(LOW, HIGH)).toEqual([]);
    expect(low.chat.typingPeerIds.size).toBe(0);
    expect(low.session.state.connectedPeerIds).toEqual(new Set([HIGH]));
    expect(low.sink.texts("error")).toEqual([]);
    const added = low.sink.texts("warn").slice(warnings);
    expect(added).toEqual(warning === null ? [] : [`[webrtc] ${warning}`]);
  });
});
