// Property tests of what a peer can send over a data channel: any text, any
// JSON value, and frames shaped like each type with their fields replaced by
// arbitrary values, are either handed to the type's handler in the shape the
// handlers rely on, or dropped; the dispatch never throws or rejects.
import fc from "fast-check";
import { describe, expect, it, vi } from "vitest";
import { recordingLoggers } from "../testing/log-recorder";
import { PeerMessageDispatcher, type HandlerContext } from "./dispatch";
import { isWithinFrameLimit, MAX_FRAME_SIZE, PROTOCOL_VERSION, wire } from "./envelope";
import { PEER_FRAMES } from "./peer-frames";
import { PeerRateLimiter } from "./rate-limiter";

const PEER = "0123456789abcdef".repeat(4);
const OTHER = "f".repeat(64);

type Frame = Record<string, unknown>;

const str = (x: unknown, min = 0, max = Infinity) => typeof x === "string" && x.length >= min && x.length <= max;
const int = (x: unknown) => typeof x === "number" && Number.isInteger(x);
const num = (x: unknown) => typeof x === "number" && Number.isFinite(x);
const hex64 = (x: unknown) => typeof x === "string" && /^[0-9a-fA-F]{64}$/.test(x);
const rec = (x: unknown): x is Frame => typeof x === "object" && x !== null && !Array.isArray(x);
const strList = (x: unknown, max: number) => Array.isArray(x) && x.length <= max && x.every((e) => str(e));

// What each type's handler reads from an admitted frame, with the bounds the
// protocol promises it.
const SHAPES: Record<string, (m: Frame) => boolean> = {
  chat: (m) =>
    rec(m.message) &&
    str(m.message.id, 1) &&
    m.message.senderPeerId === PEER &&
    str(m.message.recipientPeerId, 1) &&
    str(m.message.senderName) &&
    str(m.message.body, 0, m.message.encrypted === true ? 30185 : 5000) &&
    typeof m.message.timestamp === "number",
  "message-delivered": (m) => strList(m.messageIds, 1000),
  "message-read": (m) => strList(m.messageIds, 1000),
  "message-reaction": (m) => str(m.messageId, 1) && str(m.emoji, 1, 32),
  "message-edit": (m) => str(m.messageId, 1) && str(m.newBody, 0, m.encrypted === true ? 30185 : 5000),
  "message-deleted": (m) => strList(m.messageIds, 1000),
  typing: (m) => typeof m.isTyping === "boolean",
  presence: (m) => m.status === "online" || m.status === "away",
  "contact-request": (m) => str(m.displayName, 1, 50),
  "contact-response": (m) => str(m.displayName, 0, 50),
  "group-invite": (m) => rec(m.group) && str(m.group.id, 1) && str(m.group.name, 1) && strList(m.group.members, 256),
  "group-member-removed": (m) => str(m.groupId, 1) && str(m.removedPeerId, 1),
  "group-leave": (m) => str(m.groupId, 1),
  "key-exchange": (m) =>
    str(m.x25519PublicKey) && /^[0-9a-f]{64}$/i.test(m.x25519PublicKey as string) && str(m.signature, 1),
  "display-name": (m) => str(m.displayName, 1, 256),
  "sync-request": (m) => m.conversationWith === PEER && strList(m.knownIds, 5000),
  "sync-response": (m) => Array.isArray(m.messages) && m.messages.length <= 2000,
  "cr-sync-request": (m) => str(m.siteId, 1) && int(m.sinceVersion),
  "cr-sync-response": (m) => Array.isArray(m.changes),
  "cr-sync-push": () => true,
  "known-keys": (m) =>
    Array.isArray(m.keys) &&
    m.keys.length >= 1 &&
    m.keys.length <= 500 &&
    m.keys.every((k) => rec(k) && hex64(k.peerId) && hex64(k.x25519PublicKey) && int(k.lastSeen)),
  "block-list": (m) =>
    Array.isArray(m.decisions) &&
    m.decisions.length >= 1 &&
    m.decisions.length <= 256 &&
    m.decisions.every(
      (d) =>
        rec(d) &&
        typeof d.peerId === "string" &&
        /^[0-9a-f]{64}$/.test(d.peerId) &&
        typeof d.blocked === "boolean" &&
        int(d.at) &&
        (d.at as number) >= 0 &&
        typeof d.name === "string",
    ),
  "file-offer": (m) => str(m.fileId, 1) && str(m.fileName, 1) && num(m.fileSize) && (m.fileSize as number) > 0,
  "file-accept": (m) => str(m.fileId, 1),
  "file-chunk": (m) => str(m.fileId, 1) && int(m.chunkIndex) && int(m.totalChunks) && str(m.data),
  "dir-offer": (m) =>
    str(m.dirId, 1) &&
    str(m.dirName, 1) &&
    Array.isArray(m.files) &&
    m.files.every((f) => rec(f) && str(f.name, 1) && num(f.size) && (f.size as number) >= 0),
  "file-request": (m) => str(m.dirId, 1) && str(m.fileName, 1),
  "call-offer": () => true,
  "call-answer": () => true,
  "call-end": () => true,
  "screen-share": () => true,
  "call-mute": (m) => typeof m.muted === "boolean",
  "known-servers": (m) => strList(m.urls, 100),
  "mailbox-info": (m) =>
    str(m.info, 2, 8192) && typeof m.signature === "string" && /^[0-9a-fA-F]{128}$/.test(m.signature),
};

// One well-formed frame of each type, the starting point of the mutations.
const chat = { id: "01J", senderPeerId: PEER, recipientPeerId: OTHER, senderName: "Bo", body: "hi", timestamp: 1 };
const EXAMPLES: Record<string, Frame> = {
  chat: { message: chat },
  "message-delivered": { messageIds: ["a"] },
  "message-read": { messageIds: ["a", "b"] },
  "message-reaction": { messageId: "m", emoji: "👍" },
  "message-edit": { messageId: "m", newBody: "x", encrypted: false },
  "message-deleted": { messageIds: ["m"] },
  typing: { isTyping: true },
  presence: { status: "online" },
  "contact-request": { displayName: "Ann" },
  "contact-response": { displayName: "Bo" },
  "group-invite": { group: { id: "g", name: "G", members: [PEER, OTHER] } },
  "group-member-removed": { groupId: "g", removedPeerId: OTHER },
  "group-leave": { groupId: "g" },
  "key-exchange": { x25519PublicKey: "ab".repeat(32), signature: "s" },
  "display-name": { displayName: "Ann Renamed" },
  "sync-request": { conversationWith: PEER, knownIds: ["m"] },
  "sync-response": { messages: [chat] },
  "cr-sync-request": { siteId: "s", sinceVersion: 3 },
  "cr-sync-response": { changes: [] },
  "cr-sync-push": {},
  "known-keys": { keys: [{ peerId: OTHER, x25519PublicKey: "ab".repeat(32), lastSeen: 1 }] },
  "block-list": { decisions: [{ peerId: "ab".repeat(32), blocked: true, at: 1, name: "bob" }] },
  "file-offer": { fileId: "f", fileName: "a.txt", fileSize: 10 },
  "file-accept": { fileId: "f" },
  "file-chunk": { fileId: "f", chunkIndex: 0, totalChunks: 2, data: "AA==" },
  "dir-offer": { dirId: "d", dirName: "D", files: [{ name: "a", size: 0 }] },
  "file-request": { dirId: "d", fileName: "a" },
  "call-offer": { sdp: "v=0" },
  "call-answer": { sdp: "v=0" },
  "call-end": {},
  "screen-share": { active: true },
  "call-mute": { muted: true },
  "known-servers": { urls: ["wss://x.example"] },
  "mailbox-info": { info: "{}", signature: "ab".repeat(64) },
};

// Keeps, replaces, drops or (for records) recursively mutates each field,
// and sometimes adds one.
function mutated(value: unknown, depth = 2): fc.Arbitrary<unknown> {
  const replaced = fc.jsonValue({ maxDepth: 3 });
  if (!rec(value) || depth === 0) return fc.oneof(fc.constant(value), replaced);
  const fields = Object.entries(value).map(([key, v]) =>
    fc.oneof(
      fc.constant([key, v] as const),
      mutated(v, depth - 1).map((m) => [key, m] as const),
      fc.constant(null),
    ),
  );
  return fc
    .tuple(fc.tuple(...fields), fc.option(fc.tuple(fc.string(), fc.jsonValue({ maxDepth: 2 }))))
    .map(([kept, extra]) => {
      const out: Frame = {};
      for (const entry of kept) if (entry) out[entry[0]] = entry[1];
      if (extra) out[extra[0]] = extra[1];
      return out;
    });
}

const TYPES = PEER_FRAMES.map((d) => d.type);

const shapedFrame: fc.Arbitrary<unknown> = fc
  .constantFrom(...TYPES)
  .chain((type) =>
    fc.tuple(
      mutated(EXAMPLES[type]),
      fc.oneof(fc.constant(type), fc.jsonValue({ maxDepth: 1 })),
      fc.option(fc.oneof(fc.constant(PROTOCOL_VERSION), fc.jsonValue({ maxDepth: 1 }))),
    ),
  )
  .map(([fields, type, v]) => ({ ...(rec(fields) ? fields : { fields }), type, ...(v === null ? {} : { v }) }));

function setup() {
  const { loggers } = recordingLoggers();
  const metrics = { increment: () => undefined };
  const now = { t: 1_000_000 };
  const dispatcher = new PeerMessageDispatcher({
    rateLimiter: new PeerRateLimiter(metrics, () => now.t),
    metrics,
    log: loggers.get("webrtc"),
  });
  const handler = vi.fn();
  for (const type of TYPES) dispatcher.register(type, handler);
  // Frames come in as on a link from another device of this identity, the one
  // place where every type, "known-keys" included, can be admitted.
  const ctx = {
    identityRef: { public_key: OTHER, fingerprint: "ffffff", display_name: null },
    localPeerId: PEER,
    linkKey: `${PEER}/laptop`,
  } as HandlerContext;
  return { dispatcher, handler, ctx, now };
}

describe("peer frames, any input", () => {
  // Resolves, and whatever reached a handler has its type's shape.
  async function checkDispatch(text: unknown) {
    const { dispatcher, handler, ctx, now } = setup();
    now.t += 10_000;
    await expect(dispatcher.handlePeerMessage(ctx, PEER, text)).resolves.toBeUndefined();
    expect(handler.mock.calls.length).toBeLessThanOrEqual(1);
    for (const [handlerCtx, from, message] of handler.mock.calls) {
      expect(handlerCtx).toBe(ctx);
      expect(from).toBe(PEER);
      const type = rec(message) && typeof message.type === "string" ? message.type : "";
      expect(Object.hasOwn(SHAPES, type)).toBe(true);
      expect(SHAPES[type]?.(message as Frame)).toBe(true);
    }
  }

  it("has a shape for every defined type", () => {
    expect(Object.keys(SHAPES).sort()).toEqual([...TYPES].sort());
    expect(Object.keys(EXAMPLES).sort()).toEqual([...TYPES].sort());
    for (const type of TYPES) expect(SHAPES[type]?.({ type, ...EXAMPLES[type] })).toBe(true);
  });

  it("admits or drops any JSON value", async () => {
    await fc.assert(
      fc.asyncProperty(fc.jsonValue(), (value) => checkDispatch(JSON.stringify(value))),
      {
        numRuns: 300,
      },
    );
  }, 60_000);

  it("admits or drops any text and any non-text", async () => {
    await fc.assert(
      fc.asyncProperty(fc.oneof(fc.string({ unit: "binary" }), fc.anything()), (text) => checkDispatch(text)),
      { numRuns: 300 },
    );
  }, 60_000);

  it("admits or drops frames of every type with fields replaced", async () => {
    await fc.assert(
      fc.asyncProperty(shapedFrame, (frame) => checkDispatch(JSON.stringify(frame))),
      { numRuns: 1000 },
    );
  }, 60_000);
});

describe("envelope", () => {
  it("wire sends the message's fields with the protocol version", () => {
    const message = fc
      .tuple(fc.string(), fc.dictionary(fc.string(), fc.jsonValue({ maxDepth: 3 })))
      .map(([type, fields]) => ({ ...fields, type }));
    fc.assert(
      fc.property(message, (m) => {
        const sent = JSON.parse(wire(m)) as Frame;
        expect(sent).toEqual({ ...(JSON.parse(JSON.stringify(m)) as Frame), v: PROTOCOL_VERSION });
      }),
    );
  });

  // Texts near the limit: a piece repeated until its UTF-8 bytes come within
  // a few pieces of the limit, on either side.
  const encoder = new TextEncoder();
  const nearLimit = fc
    .tuple(fc.string({ unit: "binary", minLength: 1, maxLength: 8 }), fc.integer({ min: -4, max: 4 }))
    .map(([piece, offset]) =>
      piece.repeat(Math.max(0, Math.floor(MAX_FRAME_SIZE / encoder.encode(piece).length) + offset)),
    );

  it("isWithinFrameLimit counts UTF-8 bytes as the encoder does", () => {
    fc.assert(
      fc.property(fc.oneof(nearLimit, fc.string({ unit: "binary" })), (text) => {
        const fits = text.length <= MAX_FRAME_SIZE && encoder.encode(text).length <= MAX_FRAME_SIZE;
        expect(isWithinFrameLimit(text)).toBe(fits);
      }),
      { numRuns: 100 },
    );
  }, 60_000);
});
