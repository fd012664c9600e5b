// Property tests of the relay-to-client frame check: any parsed object, and
// frames shaped like each type with their fields replaced by arbitrary
// values, either become an event of the type's shape or are dropped; the
// check never throws.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { checkRelayFrame, MAX_RELAY_LIST_ENTRIES, type RelayEvent } from "./relay-protocol";

type Frame = Record<string, unknown>;
const rec = (x: unknown): x is Frame => typeof x === "object" && x !== null && !Array.isArray(x);
const str = (x: unknown) => typeof x === "string";
const peer = (x: unknown) => rec(x) && str(x.peerId) && str(x.fingerprint) && str(x.displayName);
const geo = (x: Frame) =>
  "geo" in x && (x.geo === null || (rec(x.geo) && typeof x.geo.lat === "number" && typeof x.geo.lng === "number"));
const payload = (x: unknown) =>
  rec(x) &&
  (((x.type === "offer" || x.type === "answer") && str(x.sdp)) ||
    (x.type === "ice-candidate" &&
      str(x.candidate) &&
      (x.sdpMid === null || str(x.sdpMid)) &&
      (x.sdpMLineIndex === null || Number.isInteger(x.sdpMLineIndex))));

// What the relay client's handlers read from each event.
const SHAPES: Record<RelayEvent["type"], (e: Frame) => boolean> = {
  "peer-list": (e) => Array.isArray(e.peers) && e.peers.length <= MAX_RELAY_LIST_ENTRIES && e.peers.every(peer),
  "peer-joined": (e) => peer(e.peer),
  "peer-left": (e) => str(e.peerId),
  "peer-delta": (e) =>
    Array.isArray(e.left) &&
    Array.isArray(e.joined) &&
    e.left.length <= MAX_RELAY_LIST_ENTRIES &&
    e.joined.length <= MAX_RELAY_LIST_ENTRIES &&
    e.left.every(str) &&
    e.joined.every(peer),
  signal: (e) => str(e.fromPeerId) && payload(e.payload),
  challenge: (e) => str(e.nonce),
  ping: () => true,
  "map-changed": () => true,
  "network-map": (e) => {
    const t = e.topology;
    if (!rec(t) || !Array.isArray(t.servers) || !Array.isArray(t.peers)) return false;
    if (t.servers.length > MAX_RELAY_LIST_ENTRIES || t.peers.length > MAX_RELAY_LIST_ENTRIES) return false;
    return (
      t.servers.every(
        (s) =>
          rec(s) &&
          str(s.url) &&
          typeof s.peerCount === "number" &&
          geo(s) &&
          (s.version === undefined || str(s.version)),
      ) &&
      t.peers.every(
        (p) => rec(p) && str(p.peerId) && str(p.displayName) && str(p.fingerprint) && str(p.serverUrl) && geo(p),
      )
    );
  },
  "ice-servers": (e) => Array.isArray(e.servers),
  error: (e) => str(e.message),
  devices: (e) =>
    Array.isArray(e.deviceIds) &&
    e.deviceIds.length <= MAX_RELAY_LIST_ENTRIES &&
    e.deviceIds.every((d) => str(d) && d.length > 0 && d.length <= 128 && /^[\x20-\x7e]+$/.test(d)),
};

const P = { peerId: "ab".repeat(32), fingerprint: "ababab", displayName: "Ann" };
const EXAMPLES: Record<RelayEvent["type"], Frame> = {
  "peer-list": { peers: [P, { ...P, geo: null }] },
  "peer-joined": { peer: P },
  "peer-left": { peerId: P.peerId },
  "peer-delta": { left: ["cd".repeat(32)], joined: [P, { ...P, peerId: "ef".repeat(32) }] },
  signal: {
    fromPeerId: P.peerId,
    payload: { type: "ice-candidate", candidate: "candidate:1", sdpMid: "0", sdpMLineIndex: 0 },
  },
  challenge: { nonce: "00".repeat(32) },
  ping: {},
  "map-changed": {},
  "network-map": {
    topology: {
      servers: [{ url: "wss://r.example", peerCount: 2, geo: { lat: 1, lng: 2 }, version: "1" }],
      peers: [{ ...P, serverUrl: "wss://r.example", geo: null }],
    },
  },
  "ice-servers": { servers: [{ urls: "stun:s.example" }] },
  error: { message: "busy" },
  devices: { deviceIds: ["laptop-1", "desk 2"] },
};

function mutated(value: unknown, depth = 3): fc.Arbitrary<unknown> {
  const replaced = fc.jsonValue({ maxDepth: 2 });
  if (depth === 0) return fc.oneof(fc.constant(value), replaced);
  if (Array.isArray(value)) {
    return fc.oneof(
      fc.constant(value),
      replaced,
      fc
        .tuple(...value.map((v) => mutated(v, depth - 1)), fc.array(replaced, { maxLength: 2 }))
        .map((items) => [...items.slice(0, -1), ...(items[items.length - 1] as unknown[])]),
    );
  }
  if (!rec(value)) return fc.oneof(fc.constant(value), replaced);
  const fields = Object.entries(value).map(([key, v]) =>
    fc.oneof(
      fc.constant([key, v] as const),
      mutated(v, depth - 1).map((m) => [key, m] as const),
      fc.constant(null),
    ),
  );
  return fc.tuple(...fields).map((kept) => {
    const out: Frame = {};
    for (const entry of kept) if (entry) out[entry[0]] = entry[1];
    return out;
  });
}

function checkFrame(frame: Frame) {
  let result: ReturnType<typeof checkRelayFrame> | undefined;
  expect(() => (result = checkRelayFrame(frame))).not.toThrow();
  if (result?.ok) {
    const event = result.event as Frame & { type: RelayEvent["type"] };
    expect(event.type).toBe(frame.type);
    expect(SHAPES[event.type](event)).toBe(true);
  }
}

describe("relay frames, any input", () => {
  it("every example passes as its event", () => {
    for (const [type, fields] of Object.entries(EXAMPLES)) {
      expect(checkRelayFrame({ type, ...fields }).ok).toBe(true);
    }
  });

  it("admits or drops any JSON object", () => {
    const frame = fc.oneof(
      fc.dictionary(fc.string(), fc.jsonValue({ maxDepth: 3 })),
      fc
        .tuple(fc.constantFrom(...Object.keys(EXAMPLES)), fc.dictionary(fc.string(), fc.jsonValue({ maxDepth: 3 })))
        .map(([type, fields]) => ({ ...fields, type })),
    );
    fc.assert(fc.property(frame, checkFrame), { numRuns: 500 });
  }, 60_000);

  it("admits or drops frames of every type with fields replaced", () => {
    const frame = fc
      .constantFrom(...(Object.keys(EXAMPLES) as RelayEvent["type"][]))
      .chain((type) => mutated(EXAMPLES[type]).map((fields) => ({ ...(rec(fields) ? fields : {}), type })));
    fc.assert(fc.property(frame, checkFrame), { numRuns: 1000 });
  }, 60_000);
});
