import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandBridge } from "../core/bridge";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { realTimers } from "../core/timers";
import type { StopFn } from "../transport/session-module";
import type { LinkOpenFn, ModuleRegistry, SessionContext } from "../transport/session-module";
import { recordingLoggers } from "../testing/log-recorder";
import {
  MAILBOX_KEY_CARE_MS,
  MAILBOX_RETRY_MS,
  MAILBOX_TICK_MS,
  MailboxModule,
  parseMailboxInfo,
  type PeerMailbox,
} from "./mailbox";

const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const RELAY = "ws://127.0.0.1:7001";
const PEER_RELAY = "ws://127.0.0.1:7002";
const MAILBOX = "c".repeat(64);
const key = (owner: string) => ({
  owner,
  keyId: "d".repeat(32),
  publicKey: "e".repeat(64),
  validFrom: 1,
  validUntil: 2,
  signature: "f".repeat(128),
});
const peerInfo: PeerMailbox = {
  relay: PEER_RELAY,
  mailboxId: "9".repeat(64),
  token: "8".repeat(64),
  keys: [key(PEER)],
};

type Frame = Record<string, unknown>;
/** What a relay answers to one request; null: no answer. */
type Answer = (frame: Frame, relay: string) => Frame | null;

/**
 * Relays as the module meets them: every WebSocket opens at once and each
 * request gets what `answer` says, as its relay would (requestId echoed, the
 * next nonce on owner operations).
 */
class Relays {
  readonly sockets: RelaySocket[] = [];
  answer: Answer = () => null;
  readonly WebSocket = (() => {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const relays = this;
    return class extends RelaySocket {
      constructor(url: string) {
        super(url, relays);
        relays.sockets.push(this);
      }
    };
  })();
  sent(type: string): Frame[] {
    return this.sockets.flatMap((s) => s.frames.filter((f) => f.type === type));
  }
}

let nonces = 0;
class RelaySocket {
  readyState = 0;
  readonly frames: Frame[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(
    readonly url: string,
    private readonly relays: Relays,
  ) {
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen?.({});
    });
  }
  send(data: string): void {
    const frame = JSON.parse(data) as Frame;
    this.frames.push(frame);
    const reply =
      frame.type === "mailbox-nonce-request" ? { type: "mailbox-nonce" } : this.relays.answer(frame, this.url);
    if (!reply) return;
    const owner = typeof frame.signature === "string" || frame.type === "mailbox-nonce-request";
    const full = { ...reply, requestId: frame.requestId, ...(owner ? { nonce: `${++nonces}`.padStart(64, "0") } : {}) };
    queueMicrotask(() => this.push(full));
  }
  push(frame: Frame): void {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
  close(): void {
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.({}));
  }
}

/** The mailbox commands over memory: an envelope is the base64 of its frame, signed "by" its sender. */
class Core {
  outbox: Array<{ id: string; peerId: string; frame: string; attempts: number; lastError: string }> = [];
  peers = new Map<string, { info: string; signature: string }>();
  opened = new Set<string>();
  refuseOpen = new Set<string>();
  readonly calls: string[] = [];
  readonly bridge: CommandBridge = {
    call: (command: string, args: object = {}) =>
      new Promise((resolve) => resolve(this.answer(command, args as Record<string, unknown>))),
  };
  private answer(command: string, a: Record<string, unknown>): unknown {
    this.calls.push(command);
    const s = (k: string) => String(a[k]);
    switch (command) {
      case "mailbox_owner":
        return { relay: RELAY, mailboxId: MAILBOX, ownerKey: "1".repeat(64) };
      case "mailbox_keys":
        return [key(ME)];
      case "mailbox_tokens":
        return [];
      case "mailbox_withdraw_token":
        return "7".repeat(64);
      case "mailbox_sign_owner":
        return `sig:${s("op")}:${s("nonce")}`.padEnd(128, "0");
      case "mailbox_get_peers":
        return [...this.peers].map(([peerId, p]) => ({ peerId, ...p }));
      case "mailbox_save_peer":
        this.peers.set(s("peerId"), { info: s("info"), signature: s("signature") });
        return null;
      case "mailbox_outbox_add":
        this.outbox.push({ id: s("id"), peerId: s("peerId"), frame: s("frame"), attempts: 0, lastError: "" });
        return null;
      case "mailbox_outbox_list":
        return this.outbox.map((r) => ({ ...r }));
      case "mailbox_outbox_failed": {
        const row = this.outbox.find((r) => r.id === s("id"));
        if (row) Object.assign(row, { attempts: row.attempts + 1, lastError: s("error") });
        return null;
      }
      case "mailbox_outbox_remove":
        this.outbox = this.outbox.filter((r) => !(a.ids as string[]).includes(r.id));
        return null;
      case "mailbox_seal":
        return { envelope: b64(JSON.stringify({ from: ME, frame: s("frame") })), envelopeId: "x", keyId: "y" };
      case "mailbox_open": {
        const { from, frame } = JSON.parse(unb64(s("envelope"))) as { from: string; frame: string };
        if (this.refuseOpen.has(frame)) throw new Error("envelope does not open");
        if (this.opened.has(s("envelope"))) throw new Error("envelope already opened");
        return { senderPeerId: from, frame, sentAt: 1, envelopeId: s("envelope"), keyId: "y" };
      }
      case "mailbox_mark_opened":
        this.opened.add(s("envelopeId"));
        return null;
      default:
        throw new Error(`unexpected command ${command}`);
    }
  }
}

const b64 = (text: string) => Buffer.from(text, "utf8").toString("base64");
const unb64 = (text: string) => Buffer.from(text, "base64").toString("utf8");

function envelope(from: string, frame: object | string): string {
  return b64(JSON.stringify({ from, frame: typeof frame === "string" ? frame : JSON.stringify(frame) }));
}

function setUp() {
  const relays = new Relays();
  const core = new Core();
  const prefs = new MemoryPreferenceStore();
  const { sink, loggers } = recordingLoggers(prefs);
  const dispatched: Array<[string, string]> = [];
  const sentOnLinks: Array<[string, string]> = [];
  const stops: StopFn[] = [];
  const linkOpen: LinkOpenFn[] = [];
  const handlers = new Map<string, (c: unknown, from: string, f: unknown) => unknown>();
  let relayUrl: string | null = RELAY;
  const context = {
    bridge: core.bridge,
    loggers,
    metrics: new Metrics(prefs),
    timers: realTimers,
    prefs,
    randomBytes: (b: Uint8Array) => globalThis.crypto.getRandomValues(b),
    identity: () => ({ public_key: ME, fingerprint: "", display_name: "me" }),
    relayUrl: () => relayUrl,
    WebSocket: relays.WebSocket,
    dispatchFrame: (peerId: string, text: string) => {
      dispatched.push([peerId, text]);
      return Promise.resolve();
    },
    sendTo: (peerId: string, text: string) => {
      sentOnLinks.push([peerId, text]);
      return true;
    },
    connMgr: { getConnectedPeerIds: () => new Set<string>() },
  } as unknown as SessionContext;
  const registry = {
    context,
    handle: (def: { type: string }, h: (c: unknown, from: string, f: unknown) => unknown) => handlers.set(def.type, h),
    onLinkOpen: (_slot: string, step: LinkOpenFn) => linkOpen.push(step),
    onTeardown: (stop: StopFn) => stops.push(stop),
  } as unknown as ModuleRegistry;
  const mailbox = new MailboxModule();
  mailbox.register(registry);
  return {
    relays,
    core,
    sink,
    mailbox,
    dispatched,
    sentOnLinks,
    handlers,
    linkOpen,
    setRelay: (url: string | null) => (relayUrl = url),
    teardown: () => stops.forEach((s) => s()),
  };
}

const flush = async (ms = 0) => {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(ms / 20);
};

describe("mailbox", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("reads only well-formed mailbox infos", () => {
    const good = { relay: PEER_RELAY, mailboxId: "9".repeat(64), token: "8".repeat(64), keys: [key(PEER)] };
    expect(parseMailboxInfo(JSON.stringify(good))).toEqual(good);
    const remote = { ...good, relay: "wss://relay.example:8443" };
    expect(parseMailboxInfo(JSON.stringify(remote))).toEqual(remote);
    const bad: Array<[string, unknown]> = [
      ["not JSON", "{"],
      ["a relay that is no WebSocket address", { ...good, relay: "http://x" }],
      ["a relay elsewhere without TLS", { ...good, relay: "ws://relay.example" }],
      ["a mailbox id that is no hex", { ...good, mailboxId: "z".repeat(64) }],
      ["a short token", { ...good, token: "8".repeat(62) }],
      ["no keys", { ...good, keys: [] }],
      ["too many keys", { ...good, keys: Array(9).fill(key(PEER)) }],
      ["a key without its period", { ...good, keys: [{ ...key(PEER), validUntil: "2" }] }],
    ];
    for (const [what, value] of bad) {
      expect(parseMailboxInfo(typeof value === "string" ? value : JSON.stringify(value)), what).toBeNull();
    }
  });

  it("keeps a peer's mailbox info only when its keys are the peer's own", async () => {
    const t = setUp();
    const handle = t.handlers.get("mailbox-info")!;
    await handle({}, PEER, { info: JSON.stringify({ ...peerInfo, keys: [key(ME)] }), signature: "0".repeat(128) });
    expect(t.mailbox.peerMailbox(PEER)).toBeUndefined();
    await handle({}, PEER, { info: JSON.stringify(peerInfo), signature: "0".repeat(128) });
    expect(t.mailbox.peerMailbox(PEER)).toEqual(peerInfo);
    expect(t.core.peers.has(PEER)).toBe(true);
    t.teardown();
  });

  it("sets up its mailbox at login with one nonce per operation and collects in order, acknowledging every envelope", async () => {
    const t = setUp();
    const chat = { type: "chat", v: 1, message: { id: "m1" } };
    const edit = { type: "message-edit", v: 1, messageId: "m1" };
    const waiting = [
      { seq: 4, at: 1, data: envelope(PEER, chat) },
      { seq: 5, at: 1, data: envelope(PEER, { type: "typing", isTyping: true }) },
      { seq: 6, at: 1, data: envelope(PEER, "refused") },
      { seq: 7, at: 1, data: envelope(ME, { type: "chat", message: {} }) },
      { seq: 9, at: 1, data: envelope(PEER, edit) },
    ];
    t.core.refuseOpen.add("refused");
    t.relays.answer = (f) => {
      switch (f.type) {
        case "mailbox-create":
          return { type: "mailbox-created", mailboxId: MAILBOX, envelopes: 5, bytes: 100 };
        case "mailbox-collect":
          return {
            type: "mailbox-envelopes",
            mailboxId: MAILBOX,
            envelopes: f.after === 0 ? waiting : [],
            more: false,
          };
        case "mailbox-ack":
          return { type: "mailbox-acked", mailboxId: MAILBOX, removed: (f.seqs as number[]).length };
        case "mailbox-token-withdraw":
          return { type: "mailbox-token-withdrawn", mailboxId: MAILBOX };
        default:
          return null;
      }
    };
    await flush(MAILBOX_TICK_MS);
    expect(t.mailbox.online).toBe(true);
    expect(t.mailbox.own?.relay).toBe(RELAY);
    // Only conversation frames of others are dispatched, in deposit order.
    expect(t.dispatched).toEqual([
      [PEER, JSON.stringify(chat)],
      [PEER, JSON.stringify(edit)],
    ]);
    // Every envelope is acknowledged, the refused ones too, so none comes back.
    expect(t.relays.sent("mailbox-ack").map((f) => f.seqs)).toEqual([[4, 5, 6, 7, 9]]);
    // Each owner operation signed over the nonce the answer before it gave.
    const ops = t.relays.sockets[0]!.frames.filter((f) => typeof f.signature === "string");
    expect(ops.map((f) => f.type)).toEqual(["mailbox-create", "mailbox-collect", "mailbox-ack"]);
    const used = ops.map((f) => String(f.signature).split(":")[2]!.slice(0, 64));
    expect(new Set(used).size).toBe(3);

    // A blocked peer's token is withdrawn on the relay, under a fresh nonce too.
    await t.mailbox.withdrawToken(PEER);
    expect(t.relays.sent("mailbox-token-withdraw").map((f) => f.token)).toEqual(["7".repeat(64)]);

    // The keys are looked after at start and then every hour.
    expect(t.core.calls.filter((c) => c === "mailbox_keys")).toHaveLength(1);
    await flush(MAILBOX_KEY_CARE_MS);
    expect(t.core.calls.filter((c) => c === "mailbox_keys")).toHaveLength(2);

    // The relay says something arrived: collected again.
    const collects = t.relays.sent("mailbox-collect").length;
    t.relays.sockets[0]!.push({ type: "mailbox-changed", mailboxId: MAILBOX });
    await flush();
    expect(t.relays.sent("mailbox-collect").length).toBe(collects + 1);
    t.teardown();
  });

  it("asks a relay without mailboxes once, and one that fails again after a growing wait", async () => {
    for (const [code, tries] of [
      ["disabled", 1],
      // 15 s, 30 s, 60 s, 120 s, 240 s after the first: six tries in eight minutes.
      ["store-failed", 6],
    ] as const) {
      const t = setUp();
      t.relays.answer = (f) => (f.type === "mailbox-create" ? { type: "mailbox-error", code, message: "no" } : null);
      await flush(8 * 60_000);
      expect(t.relays.sent("mailbox-create").length, code).toBe(tries);
      expect(t.mailbox.online).toBe(false);
      // Peers are not told of a mailbox that is not there.
      await t.linkOpen[0]!(PEER, {} as never);
      await flush();
      expect(t.sentOnLinks, code).toEqual([]);
      t.teardown();
    }
  });

  it("keeps a refused deposit queued and visible, holds the peer's later frames behind it, and tries again", async () => {
    const t = setUp();
    t.setRelay(null);
    await t.handlers.get("mailbox-info")!({}, PEER, { info: JSON.stringify(peerInfo), signature: "0".repeat(128) });
    let accept = false;
    t.relays.answer = (f, relay) => {
      if (f.type !== "mailbox-deposit") return null;
      expect(relay).toBe(PEER_RELAY);
      expect(f.token).toBe(peerInfo.token);
      expect(f.mailboxId).toBe(peerInfo.mailboxId);
      return accept
        ? { type: "mailbox-deposited", mailboxId: f.mailboxId }
        : { type: "mailbox-error", code: "bad-token", message: "no such token" };
    };
    const chat = JSON.stringify({ type: "chat", v: 1, message: { id: "m1" } });
    const reaction = JSON.stringify({ type: "message-reaction", v: 1, messageId: "m1", emoji: "👍" });
    t.mailbox.deliver(PEER, chat, "m1");
    t.mailbox.deliver(PEER, reaction);
    await flush();
    expect(t.relays.sent("mailbox-deposit")).toHaveLength(1);
    expect(t.mailbox.waitingCount).toBe(2);
    expect(t.mailbox.waitingReason("m1")).toBe("bad-token");
    expect(t.mailbox.isDeposited("m1")).toBe(false);
    expect(t.core.outbox.map((r) => [r.frame, r.lastError])).toEqual([
      [chat, "bad-token"],
      [reaction, ""],
    ]);

    accept = true;
    await flush(MAILBOX_TICK_MS);
    expect(t.relays.sent("mailbox-deposit")).toHaveLength(1);
    await flush(MAILBOX_RETRY_MS);
    const deposits = t.relays
      .sent("mailbox-deposit")
      .map((f) => JSON.parse(unb64(String(f.data))) as { frame: string });
    expect(deposits.slice(1).map((d) => d.frame)).toEqual([chat, reaction]);
    expect(t.core.outbox).toEqual([]);
    expect(t.mailbox.waitingCount).toBe(0);
    expect(t.mailbox.isDeposited("m1")).toBe(true);
    t.teardown();
  });

  it("gives up only a frame no attempt can deposit, and goes on with the next", async () => {
    const t = setUp();
    t.setRelay(null);
    await t.handlers.get("mailbox-info")!({}, PEER, { info: JSON.stringify(peerInfo), signature: "0".repeat(128) });
    const big = JSON.stringify({ type: "message-edit", v: 1, messageId: "m1", newBody: "x".repeat(100) });
    const small = JSON.stringify({ type: "message-reaction", v: 1, messageId: "m1", emoji: "👍" });
    t.relays.answer = (f) => {
      if (f.type !== "mailbox-deposit") return null;
      const { frame } = JSON.parse(unb64(String(f.data))) as { frame: string };
      return frame === big
        ? { type: "mailbox-error", code: "too-large", message: "too large" }
        : { type: "mailbox-deposited", mailboxId: f.mailboxId };
    };
    t.mailbox.deliver(PEER, big);
    t.mailbox.deliver(PEER, small);
    await flush();
    expect(t.core.outbox).toEqual([]);
    expect(t.relays.sent("mailbox-deposit")).toHaveLength(2);
    expect(t.sink.texts("warn").some((l) => l.includes("refused for good (too-large)"))).toBe(true);
    t.teardown();
  });

  it("sends what still waits over the link when the peer comes back first, messages by their own queue", async () => {
    const t = setUp();
    t.setRelay(null);
    await t.handlers.get("mailbox-info")!({}, PEER, { info: JSON.stringify(peerInfo), signature: "0".repeat(128) });
    t.relays.answer = (f) =>
      f.type === "mailbox-deposit" ? { type: "mailbox-error", code: "rate-limited", message: "later" } : null;
    const chat = JSON.stringify({ type: "chat", v: 1, message: { id: "m1" } });
    const edit = JSON.stringify({ type: "message-edit", v: 1, messageId: "m1" });
    t.mailbox.deliver(PEER, chat, "m1");
    t.mailbox.deliver(PEER, edit);
    await flush();
    expect(t.mailbox.waitingCount).toBe(2);
    await t.linkOpen[0]!(PEER, {} as never);
    await flush();
    // The chat module's queue sends the message itself when the link opens.
    expect(t.sentOnLinks.filter(([, text]) => !text.includes('"mailbox-info"'))).toEqual([[PEER, edit]]);
    expect(t.core.outbox).toEqual([]);
    expect(t.mailbox.waitingCount).toBe(0);
    t.teardown();
  });

  it("takes for a mailbox only what a conversation is made of", async () => {
    const t = setUp();
    t.setRelay(null);
    await t.handlers.get("mailbox-info")!({}, PEER, { info: JSON.stringify(peerInfo), signature: "0".repeat(128) });
    for (const type of [
      "typing",
      "presence",
      "group-leave",
      "key-exchange",
      "file-offer",
      "call-offer",
      "mailbox-info",
    ]) {
      t.mailbox.deliver(PEER, JSON.stringify({ type, v: 1 }));
    }
    t.mailbox.deliver(PEER, "not JSON");
    await flush();
    expect(t.core.outbox).toEqual([]);
    expect(t.mailbox.waitingCount).toBe(0);
    t.teardown();
  });

  it("queues nothing for a peer that never told of a mailbox: it waits for the link as before", async () => {
    const t = setUp();
    t.setRelay(null);
    t.mailbox.deliver(PEER, JSON.stringify({ type: "message-delivered", v: 1, messageIds: ["m9"] }));
    await flush(MAILBOX_RETRY_MS);
    expect(t.mailbox.waitingCount).toBe(0);
    expect(t.core.outbox).toEqual([]);
    expect(t.relays.sockets).toEqual([]);
    t.teardown();
  });
});
