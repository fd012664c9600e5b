import { describe, expect, it, vi } from "vitest";
import { recordingLoggers } from "../testing/log-recorder";
import { MAX_WAITING_EXCLUSIVE, PeerMessageDispatcher, type HandlerContext } from "./dispatch";
import { PEER_FRAMES, peerFrame } from "./peer-frames";
import { PeerRateLimiter, RATE_BUDGETS } from "./rate-limiter";
import { MAX_STORED_RECORDS_PER_HOUR, QUOTA_WINDOW_MS, StoreQuota } from "./store-quota";
import { at } from "../testing/at";

const PEER = "0123456789abcdef".repeat(4);
const P8 = PEER.slice(0, 8);
const OTHER = "f".repeat(64);

function setup(opts: { identity?: boolean; register?: boolean; ctx?: Partial<HandlerContext>; quota?: boolean } = {}) {
  const { sink, loggers } = recordingLoggers();
  const counts = new Map<string, number>();
  const metrics = { increment: (name: string) => counts.set(name, (counts.get(name) ?? 0) + 1) };
  const now = { t: 5_000_000 };
  const dispatcher = new PeerMessageDispatcher({
    rateLimiter: new PeerRateLimiter(metrics, () => now.t),
    ...(opts.quota ? { quota: new StoreQuota(() => now.t) } : {}),
    metrics,
    log: loggers.get("webrtc"),
  });
  const handler = vi.fn();
  if (opts.register !== false) for (const def of PEER_FRAMES) dispatcher.register(def, handler);
  const ctx = {
    identityRef: opts.identity === false ? null : { public_key: OTHER, fingerprint: "ffffff", display_name: null },
    ...opts.ctx,
  } as HandlerContext;
  const send = (msg: unknown, from = PEER) =>
    dispatcher.handlePeerMessage(ctx, from, typeof msg === "string" ? msg : JSON.stringify(msg));
  return { dispatcher, sink, counts, handler, send, now, ctx };
}

const chat = { id: "01J", senderPeerId: PEER, recipientPeerId: OTHER, senderName: "Bo", body: "hi", timestamp: 1 };
const hex64 = "ab".repeat(32);

/** Frames between devices of one identity: the sender is this identity, on a device link. */
const OWN_DEVICE: Partial<HandlerContext> = { localPeerId: PEER, linkKey: `${PEER}/laptop`, ownDevice: true };
const pinned = (n: number) => Array.from({ length: n }, () => ({ peerId: OTHER, x25519PublicKey: hex64, lastSeen: 7 }));

// One admitted example per defined type (and where it must come from, when that matters).
const VALID: Array<[string, object, Partial<HandlerContext>?]> = [
  ["chat", { message: chat }],
  ["message-delivered", { messageIds: ["a", ""] }],
  ["message-read", { messageIds: [] }],
  ["message-reaction", { messageId: "m", emoji: "👍" }],
  ["message-edit", { messageId: "m", newBody: "x".repeat(5000) }],
  ["message-deleted", { messageIds: Array(1000).fill("m") }],
  ["typing", { isTyping: false }],
  ["presence", { status: "away" }],
  ["contact-request", { displayName: "x".repeat(50) }],
  ["contact-response", { displayName: "" }],
  ["group-invite", { group: { id: "g", name: "G", members: Array(256).fill(PEER) } }],
  ["group-member-removed", { groupId: "g", removedPeerId: OTHER }],
  ["group-leave", { groupId: "g" }],
  ["key-exchange", { x25519PublicKey: hex64.toUpperCase(), signature: "s" }],
  ["display-name", { displayName: "Ann Renamed" }],
  ["sync-request", { conversationWith: PEER, knownIds: Array(5000).fill("m") }],
  ["sync-response", { messages: Array(2000).fill({}) }],
  ["cr-sync-request", { siteId: "s", sinceVersion: 0 }],
  ["cr-sync-response", { changes: [] }],
  ["cr-sync-push", {}],
  ["known-keys", { keys: pinned(500) }, OWN_DEVICE],
  ["block-list", { decisions: [{ peerId: hex64, blocked: true, at: 1, name: "bob" }] }, OWN_DEVICE],
  ["file-offer", { fileId: "f", fileName: "a.txt", fileSize: 1 }],
  ["file-accept", { fileId: "f" }],
  ["file-chunk", { fileId: "f", chunkIndex: 0, totalChunks: 1, data: "" }],
  ["dir-offer", { dirId: "d", dirName: "D", files: [{ name: "a", size: 0 }] }],
  ["file-request", { dirId: "d", fileName: "a" }],
  ["call-offer", {}],
  ["call-answer", {}],
  ["call-end", {}],
  ["screen-share", {}],
  ["call-mute", { muted: false }],
  ["known-servers", { urls: Array(100).fill("wss://x.example") }],
  ["mailbox-info", { info: "{}", signature: "ab".repeat(64) }],
];

// Refused examples: the warning expected, or null for a silent drop (and where they come from).
const REFUSED: Array<[string, object, string | null, Partial<HandlerContext>?]> = [
  ["chat", { message: { ...chat, senderPeerId: OTHER } }, "rejected invalid chat message from"],
  ["chat", { message: { ...chat, body: "x".repeat(5001) } }, "rejected invalid chat message from"],
  ["chat", { message: null }, "rejected invalid chat message from"],
  ["message-delivered", { messageIds: Array(1001).fill("m") }, null],
  ["message-read", { messageIds: [1] }, null],
  ["message-reaction", { messageId: "m", emoji: "" }, null],
  ["message-reaction", { messageId: "m", emoji: "x".repeat(33) }, null],
  ["message-reaction", { messageId: "", emoji: "x" }, null],
  ["message-edit", { messageId: "m", newBody: "x".repeat(5001) }, null],
  ["message-edit", { messageId: "m" }, null],
  ["message-deleted", { messageIds: "m" }, null],
  ["typing", { isTyping: "yes" }, null],
  ["call-mute", { muted: "yes" }, null],
  ["presence", { status: "busy" }, null],
  ["contact-request", { displayName: "" }, "rejected contact-request with empty displayName from"],
  ["contact-request", { displayName: "x".repeat(51) }, "rejected contact-request with empty displayName from"],
  ["contact-response", { displayName: "x".repeat(51) }, "rejected contact-response with invalid displayName from"],
  ["contact-response", {}, "rejected contact-response with invalid displayName from"],
  [
    "group-invite",
    { group: { id: "g", name: "G", members: Array(257).fill("p") } },
    "rejected invalid group invite from",
  ],
  ["group-invite", { group: { id: "", name: "G", members: [] } }, "rejected invalid group invite from"],
  ["group-invite", {}, "rejected invalid group invite from"],
  ["group-member-removed", { groupId: "g" }, "rejected invalid group-member-removed from"],
  ["group-leave", { groupId: 1 }, "rejected invalid group-leave from"],
  ["key-exchange", { x25519PublicKey: "ab", signature: "s" }, "rejected invalid key-exchange from"],
  ["display-name", { displayName: "" }, "rejected invalid display-name from"],
  ["display-name", { displayName: "n".repeat(257) }, "rejected invalid display-name from"],
  ["key-exchange", { x25519PublicKey: hex64, signature: "" }, "rejected invalid key-exchange from"],
  ["sync-request", { conversationWith: OTHER, knownIds: [] }, "rejected invalid sync-request from"],
  ["sync-request", { conversationWith: PEER, knownIds: Array(5001).fill("m") }, "rejected invalid sync-request from"],
  ["sync-response", { messages: Array(2001).fill({}) }, "rejected invalid sync-response from"],
  ["cr-sync-request", { siteId: "s", sinceVersion: 1.5 }, "rejected invalid cr-sync-request from"],
  ["cr-sync-response", { changes: {} }, "rejected invalid cr-sync-response from"],
  ["known-keys", { keys: pinned(1) }, "rejected invalid known-keys from"],
  ["known-keys", { keys: pinned(1) }, "rejected invalid known-keys from", { localPeerId: PEER }],
  // A device link whose device has not proven the identity (or a relay's claim of one).
  ["known-keys", { keys: pinned(1) }, "rejected invalid known-keys from", { localPeerId: PEER, linkKey: `${PEER}/x` }],
  ["known-keys", { keys: pinned(1) }, "rejected invalid known-keys from", { localPeerId: OTHER, linkKey: `${PEER}/x` }],
  ["known-keys", { keys: pinned(501) }, "rejected invalid known-keys from", OWN_DEVICE],
  ["known-keys", { keys: [] }, "rejected invalid known-keys from", OWN_DEVICE],
  [
    "known-keys",
    { keys: [{ peerId: OTHER, x25519PublicKey: "ab", lastSeen: 1 }] },
    "rejected invalid known-keys from",
    OWN_DEVICE,
  ],
  ["known-keys", { keys: [{ peerId: OTHER, x25519PublicKey: hex64 }] }, "rejected invalid known-keys from", OWN_DEVICE],
  // Another identity, or a relay's claim of a device, cannot make this side block or unblock anyone.
  [
    "block-list",
    { decisions: [{ peerId: hex64, blocked: true, at: 1, name: "" }] },
    "rejected invalid block-list from",
  ],
  [
    "block-list",
    { decisions: [{ peerId: hex64, blocked: false, at: 1, name: "" }] },
    "rejected invalid block-list from",
    { localPeerId: PEER, linkKey: `${PEER}/x` },
  ],
  ["block-list", { decisions: [] }, "rejected invalid block-list from", OWN_DEVICE],
  [
    "block-list",
    { decisions: [{ peerId: hex64.toUpperCase(), blocked: true, at: 1, name: "" }] },
    "rejected invalid block-list from",
    OWN_DEVICE,
  ],
  [
    "block-list",
    { decisions: [{ peerId: hex64, blocked: true, at: -1, name: "" }] },
    "rejected invalid block-list from",
    OWN_DEVICE,
  ],
  ["file-offer", { fileId: "f", fileName: "a", fileSize: 0 }, "rejected invalid file-offer from"],
  ["file-offer", { fileId: "f", fileName: "a", fileSize: null }, "rejected invalid file-offer from"],
  ["file-accept", {}, "rejected invalid file-accept from"],
  ["file-chunk", { fileId: "f", chunkIndex: 0, totalChunks: 1 }, "rejected invalid file-chunk from"],
  ["dir-offer", { dirId: "d", dirName: "D", files: [{ name: "", size: 1 }] }, "rejected invalid dir-offer from"],
  ["dir-offer", { dirId: "d", dirName: "D", files: [{ name: "a", size: -1 }] }, "rejected invalid dir-offer from"],
  ["file-request", { dirId: "d" }, "rejected invalid file-request from"],
  // Fields a peer sets have limits: a few minutes of 250 KB file names filled the disk.
  ["file-offer", { fileId: "f", fileName: "x".repeat(250_000), fileSize: 1 }, "rejected invalid file-offer from"],
  ["file-offer", { fileId: "f", fileName: "é".repeat(128), fileSize: 1 }, "rejected invalid file-offer from"],
  ["dir-offer", { dirId: "d", dirName: "x".repeat(256), files: [] }, "rejected invalid dir-offer from"],
  [
    "dir-offer",
    { dirId: "d", dirName: "D", files: [{ name: "x".repeat(256), size: 1 }] },
    "rejected invalid dir-offer from",
  ],
  [
    "dir-offer",
    { dirId: "d", dirName: "D", files: Array(2001).fill({ name: "a", size: 1 }) },
    "rejected invalid dir-offer from",
  ],
  ["file-request", { dirId: "d", fileName: "x".repeat(256) }, "rejected invalid file-request from"],
  ["chat", { message: { ...chat, senderName: "n".repeat(257) } }, "rejected invalid chat message from"],
  ["group-invite", { group: { id: "g", name: "€".repeat(86), members: [PEER] } }, "rejected invalid group invite from"],
  ["known-servers", { urls: Array(101).fill("wss://x.example") }, null],
  ["known-servers", { urls: ["wss://x.example", 1] }, null],
  ["mailbox-info", { info: "x".repeat(8193), signature: "ab".repeat(64) }, null],
  ["mailbox-info", { info: "{}", signature: "ab" }, null],
];

describe("dispatch admission", () => {
  it("defines every type once", () => {
    expect(PEER_FRAMES.map((d) => d.type).sort()).toEqual(VALID.map(([t]) => t).sort());
  });

  it.each(VALID)("admits %s", async (type, fields, ctx) => {
    const { send, handler, sink, counts } = setup({ ctx });
    await send({ type, v: 1, ...fields });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(at(handler.mock.calls, 0)[1]).toBe(PEER);
    expect(sink.lines).toEqual([]);
    expect(counts.size).toBe(0);
  });

  it.each(REFUSED)("refuses %s %#", async (type, fields, warning, ctx) => {
    const { send, handler, sink, counts } = setup({ ctx });
    await send({ type, ...fields });
    expect(handler).not.toHaveBeenCalled();
    if (warning === null) {
      expect(sink.lines).toEqual([]);
      expect(counts.size).toBe(0);
    } else {
      expect(sink.texts("warn")).toEqual([`[webrtc] ${warning} ${P8}`]);
      expect(counts.get("webrtc.rejected")).toBe(1);
    }
  });

  it.each(VALID)("%s: the admitted example passes its definition's own check", (type, fields) => {
    const def = peerFrame(type);
    expect(def && def.check({ type, ...fields })).toMatchObject({ type });
  });

  it.each(REFUSED)("%s: the definition names the warning of refusal %#", (type, _fields, warning) => {
    expect(peerFrame(type)?.rejectText).toBe(warning ?? undefined);
  });

  it("drops a sync-request silently while no identity is loaded", async () => {
    const { send, handler, sink } = setup({ identity: false });
    await send({ type: "sync-request", conversationWith: OTHER, knownIds: [] });
    expect(handler).not.toHaveBeenCalled();
    expect(sink.lines).toEqual([]);
  });
});

describe("dispatch frames", () => {
  it.each([
    ["a JSON array", "[1]", "rejected message without type from"],
    ["a JSON number", "5", "rejected message without type from"],
    ["a JSON string", '"chat"', "rejected message without type from"],
    ["an empty type", '{"type":""}', "rejected message without type from"],
    ["a missing type", '{"v":1}', "rejected message without type from"],
    ["JSON null", "null", "invalid message from"],
    ["text that is not JSON", "{oops", "invalid message from"],
    ["an unknown type", '{"type":"hello"}', "rejected unknown message type from"],
  ])("rejects %s", async (_name, text, warning) => {
    const { send, sink, counts } = setup();
    await send(text);
    expect(sink.texts("warn")[0]).toMatch(new RegExp(`^\\[webrtc\\] ${warning} ${P8}`));
    expect(counts.get("webrtc.rejected")).toBe(1);
  });

  it("rejects a frame that is not text", async () => {
    const { dispatcher, sink, counts, ctx } = setup();
    await dispatcher.handlePeerMessage(ctx, PEER, new ArrayBuffer(4));
    expect(sink.texts("warn")[0]).toMatch(`invalid message from ${P8}`);
    expect(counts.get("webrtc.rejected")).toBe(1);
  });

  it.each([
    ["524288 bytes", 524_288, true],
    ["524289 bytes", 524_289, false],
  ])("a frame of %s", async (_name, size, processed) => {
    const { send, handler, sink } = setup();
    const head = '{"type":"typing","isTyping":true,"pad":"';
    await send(head + "x".repeat(size - head.length - 2) + '"}');
    expect(handler).toHaveBeenCalledTimes(processed ? 1 : 0);
    if (!processed) expect(sink.texts("warn")).toEqual([`[webrtc] rejected oversized message from ${P8}...`]);
  });

  it("rejects 200000 three-byte characters as oversized", async () => {
    const { send, sink } = setup();
    await send(JSON.stringify({ type: "typing", isTyping: true, pad: "€".repeat(200_000) }));
    expect(sink.texts("warn")).toEqual([`[webrtc] rejected oversized message from ${P8}...`]);
  });

  it.each([
    [{ v: 2 }, [`[webrtc] peer ${P8} uses protocol v2 (we support v1)`]],
    [{}, []],
    [{ v: null }, []],
  ])("handles typing with %j, warning %j", async (extra, warnings) => {
    const { send, handler, sink } = setup();
    await send({ type: "typing", isTyping: true, ...extra });
    expect(sink.texts("warn")).toEqual(warnings);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("treats a defined type without a handler like an unknown type", async () => {
    const { send, sink, counts } = setup({ register: false });
    await send({ type: "chat", message: chat });
    expect(sink.texts("warn")).toEqual([`[webrtc] rejected unknown message type from ${P8}`]);
    expect(counts.get("webrtc.rejected")).toBe(1);
  });

  it("refuses to register a type that has no definition", () => {
    const { dispatcher } = setup({ register: false });
    expect(() => dispatcher.register("hello", () => {})).toThrow(RangeError);
  });
});

describe("dispatch rate limits and handlers", () => {
  it("waits for a handler that is not awaited only when frames must be taken in order", async () => {
    for (const inOrder of [false, true]) {
      const { dispatcher, ctx } = setup({ register: false, ctx: { inOrder } });
      let finished = false;
      dispatcher.register("message-edit", async () => {
        await new Promise((r) => setTimeout(r, 1));
        finished = true;
      });
      await dispatcher.handlePeerMessage(
        ctx,
        PEER,
        JSON.stringify({ type: "message-edit", messageId: "m", newBody: "x" }),
      );
      expect(finished).toBe(inOrder);
    }
  });

  it("shares one call window among the four call types", async () => {
    const { send, handler, counts } = setup();
    for (let i = 0; i < 6; i++) await send({ type: "call-offer" });
    for (let i = 0; i < 4; i++) await send({ type: "call-end" });
    await send({ type: "screen-share" });
    expect(handler).toHaveBeenCalledTimes(10);
    expect(counts.get("webrtc.rate_limited")).toBe(1);
  });

  it("counts a window per peer and opens a new one at 1000 ms", async () => {
    const { send, handler, now } = setup();
    for (let i = 0; i < 21; i++) await send({ type: "typing", isTyping: true });
    await send({ type: "typing", isTyping: true }, OTHER);
    expect(handler).toHaveBeenCalledTimes(21);
    now.t += 1000;
    await send({ type: "typing", isTyping: true });
    expect(handler).toHaveBeenCalledTimes(22);
  });

  it("absorbs errors of awaited and background handlers", async () => {
    const { dispatcher, send, sink, counts } = setup({ register: false });
    dispatcher.register("key-exchange", () => Promise.reject(new Error("verify broke")));
    let rejectLater: (e: Error) => void = () => {};
    dispatcher.register("chat", () => new Promise((_, reject) => (rejectLater = reject)));
    await send({ type: "key-exchange", x25519PublicKey: hex64, signature: "s" });
    expect(sink.texts("warn")).toEqual([`[webrtc] invalid message from ${P8} verify broke`]);
    await send({ type: "chat", message: chat });
    rejectLater(new Error("later"));
    await new Promise((r) => setTimeout(r, 0));
    expect(sink.texts("warn")[1]).toBe(`[webrtc] invalid message from ${P8} later`);
    expect(counts.get("webrtc.rejected")).toBe(2);
  });

  it("awaits handlers marked awaited and returns at once for the others", async () => {
    const { dispatcher, send } = setup({ register: false });
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    dispatcher.register("contact-request", () => gate);
    dispatcher.register("message-edit", () => gate);
    let editDone = false;
    await send({ type: "message-edit", messageId: "m", newBody: "x" }).then(() => (editDone = true));
    expect(editDone).toBe(true);
    let requestDone = false;
    const pending = send({ type: "contact-request", displayName: "Bo" }).then(() => (requestDone = true));
    await Promise.resolve();
    expect(requestDone).toBe(false);
    release();
    await pending;
    expect(requestDone).toBe(true);
  });
});

describe("floods", () => {
  // An admitted frame of the type, as `from` may send it.
  const example = (type: string, from = PEER) => {
    const found = VALID.find(([t]) => t === type);
    if (!found) throw new Error(`no admitted example of ${type}`);
    const frame: Record<string, unknown> = { type, v: 1, ...found[1] };
    if (type === "chat") frame.message = { ...chat, senderPeerId: from };
    if (type === "sync-request") frame.conversationWith = from;
    return frame;
  };
  // Lets the handlers that run after the frame's turn (the exclusive ones) run.
  const turn = () => new Promise<void>((next) => setImmediate(next));

  it("admits a file name of exactly 255 UTF-8 bytes", async () => {
    const { send, handler } = setup();
    await send({ type: "file-offer", fileId: "f", fileName: "é".repeat(127) + "a", fileSize: 1 });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it.each(Object.entries(RATE_BUDGETS))(
    "%s: a burst, then its steady rate; the rest is dropped and counted",
    async (type, budget) => {
      const { send, handler, counts, now } = setup();
      for (let i = 0; i < budget.burst + 1; i++) await send(example(type)).then(turn);
      expect(handler).toHaveBeenCalledTimes(budget.burst);
      expect(counts.get("webrtc.rate_limited")).toBe(1);
      now.t += 1000 / budget.perSecond;
      await send(example(type)).then(turn);
      await send(example(type)).then(turn);
      expect(handler).toHaveBeenCalledTimes(budget.burst + 1);
      // Another peer has a budget of its own.
      await send(example(type, OTHER), OTHER).then(turn);
      expect(handler).toHaveBeenCalledTimes(budget.burst + 2);
    },
  );

  it("drops what a peer would make this side store past its hourly quota", async () => {
    const { send, handler, sink, counts, now } = setup({ quota: true });
    const answer = { type: "sync-response", messages: Array(2000).fill({}) };
    const frames = MAX_STORED_RECORDS_PER_HOUR / 2000;
    for (let i = 0; i < frames + 1; i++) await send(answer);
    expect(handler).toHaveBeenCalledTimes(frames);
    expect(sink.texts("warn")).toEqual([`[webrtc] dropped sync-response from ${P8}: over its hourly storage quota`]);
    expect(counts.get("webrtc.rate_limited")).toBe(1);
    await send(answer, OTHER);
    expect(handler).toHaveBeenCalledTimes(frames + 1);
    now.t += QUOTA_WINDOW_MS;
    await send(answer);
    expect(handler).toHaveBeenCalledTimes(frames + 2);
  });

  it("answers one sync-request per link at a time, in order, and drops what waits past the bound", async () => {
    const { dispatcher, send, handler, sink, now } = setup();
    const answers: Array<() => void> = [];
    const answering = vi.fn(
      (_ctx: unknown, _from: string, _m: unknown) => new Promise<void>((done) => answers.push(done)),
    );
    dispatcher.register("sync-request", answering);
    const request = (n: number, from = PEER) => ({ ...example("sync-request", from), rangeStart: String(n) });
    // Slowly enough that the rate lets every one through: only the bound on waiting ones stops them.
    for (let i = 0; i < MAX_WAITING_EXCLUSIVE + 1; i++) {
      await send(request(i));
      now.t += 1000;
    }
    expect(answering).toHaveBeenCalledTimes(1);
    expect(sink.texts("warn")).toEqual([
      `[webrtc] dropped sync-request from ${P8}: too many still waiting to be answered`,
    ]);
    // Another link is answered beside it.
    await send(request(0, OTHER), OTHER);
    expect(answering).toHaveBeenCalledTimes(2);
    answers.shift()?.();
    await vi.waitFor(() => expect(answering).toHaveBeenCalledTimes(3));
    expect(answering.mock.calls[2]?.[2]).toMatchObject({ rangeStart: "1" });
    expect(handler).not.toHaveBeenCalled();
  });
});
