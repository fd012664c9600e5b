import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../core/preferences";
import { realTimers } from "../core/timers";
import { FakeWebSocket } from "../testing/fake-websocket";
import { recordingLoggers } from "../testing/log-recorder";
import { MAP_REFRESH_MIN_MS, mapRefreshDelay, RelayClient, RelayState, type RelayHandlers } from "./relay-client";
import { ServerDirectory } from "./server-directory";
import { at } from "../testing/at";

const DEFAULT = "wss://default.example";
const A = "wss://a.example";
const B = "wss://b.example";

function setup(
  opts: {
    learned?: string[];
    preferred?: string;
    random?: () => number;
    geo?: { lat: number; lng: number };
    withoutDelta?: boolean;
  } = {},
) {
  const prefs = new MemoryPreferenceStore();
  if (opts.learned) prefs.set("tarnwick:known-servers", JSON.stringify(opts.learned));
  if (opts.preferred) prefs.set("tarnwick:preferred-server", opts.preferred);
  const { sink, loggers } = recordingLoggers();
  const directory = new ServerDirectory(prefs, loggers.get("discovery"), DEFAULT);
  const handlers = {
    onConnected: vi.fn(),
    onDisconnected: vi.fn(),
    onReconnecting: vi.fn(),
    onPeerList: vi.fn(),
    onPeerJoined: vi.fn(),
    onPeerLeft: vi.fn(),
    onPeerDelta: vi.fn(),
    onSignal: vi.fn(),
    onChallenge: vi.fn(),
    onNetworkMap: vi.fn(),
    onIceServers: vi.fn(),
  } satisfies RelayHandlers;
  const given: RelayHandlers = { ...handlers };
  if (opts.withoutDelta) delete given.onPeerDelta;
  const client = new RelayClient("p".repeat(64), "Ann", given, opts.geo ?? null, {
    servers: directory,
    WebSocket: FakeWebSocket,
    timers: realTimers,
    random: opts.random ?? (() => 0),
    deviceId: () => "device-1",
    log: loggers.get("discovery"),
  });
  return { client, handlers, sink, directory };
}

const urls = () => FakeWebSocket.instances.map((w) => w.url);
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("RelayClient connection", () => {
  it("registers on open, with geo only when held", () => {
    const { client, handlers } = setup();
    client.connect();
    FakeWebSocket.last().open();
    expect(FakeWebSocket.last().sentFrames()).toEqual([
      { type: "register", peerId: "p".repeat(64), displayName: "Ann", deviceId: "device-1", batches: true },
    ]);
    expect(handlers.onConnected).toHaveBeenCalledWith(DEFAULT);
    expect(client.state).toBe(RelayState.Connected);

    const withGeo = setup({ geo: { lat: 1.25, lng: -3.5 } });
    withGeo.client.connect();
    FakeWebSocket.last().open();
    expect(FakeWebSocket.last().sentFrames()[0]).toMatchObject({ geo: { lat: 1.25, lng: -3.5 } });
  });

  it("rotates through [default, A, B] with doubling delays after losing A", async () => {
    const { client, handlers, sink } = setup({ learned: [A, B], random: () => 0.999 });
    client.connectToServer(A);
    FakeWebSocket.last().open();
    FakeWebSocket.last().drop();
    expect(handlers.onReconnecting).toHaveBeenLastCalledWith(1);

    // Jitter at its top: 499 ms on top of each base delay.
    for (const [base, next] of [
      [1000, A],
      [2000, B],
      [4000, A], // (2 + 2) mod 3 = 1
      [8000, A], // (1 + 3) mod 3 = 1: the offset counts from the server tried last
    ] as const) {
      const count = FakeWebSocket.instances.length;
      await vi.advanceTimersByTimeAsync(base + 498);
      expect(FakeWebSocket.instances.length).toBe(count);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeWebSocket.last().url).toBe(next);
      FakeWebSocket.last().drop();
    }
    expect(sink.texts()).toContain(`[discovery] will try ${A} (attempt #1)`);
    expect(sink.texts()).toContain(`[discovery] will try ${B} (attempt #2)`);
  });

  it("caps the delay at 30 s from attempt 6 and resets it after a successful open", async () => {
    const { client } = setup();
    client.connect();
    const delays: number[] = [];
    for (let n = 1; n <= 7; n++) {
      const start = Date.now();
      FakeWebSocket.last().drop();
      const count = FakeWebSocket.instances.length;
      while (FakeWebSocket.instances.length === count) await vi.advanceTimersByTimeAsync(500);
      delays.push(Date.now() - start);
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    FakeWebSocket.last().open();
    expect(client.reconnectAttempt).toBe(0);
    FakeWebSocket.last().drop();
    expect(client.reconnectAttempt).toBe(1);
  });

  it("goes to the preferred server when the computed index is 0, naming index 0 in the log", async () => {
    const { client, sink } = setup({ learned: [A, B], preferred: B });
    client.connect();
    expect(FakeWebSocket.last().url).toBe(B);
    FakeWebSocket.last().open();
    client.connectToServer(DEFAULT);
    FakeWebSocket.last().open();
    FakeWebSocket.last().drop();
    expect(sink.texts()).toContain(`[discovery] will try ${DEFAULT} (attempt #1)`);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeWebSocket.last().url).toBe(B);
  });

  it("closes 40 s after an attempt when the relay never pings, and a 30 s ping keeps it", async () => {
    const { client, handlers, sink } = setup();
    client.connect();
    const ws = FakeWebSocket.last();
    ws.open();
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(30_000);
      ws.receive({ type: "ping" });
    }
    expect(ws.sentFrames().filter((f) => f.type === "pong")).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(39_999);
    expect(ws.closeCalls).toBe(0);
    ws.receive({ type: "peer-left", peerId: "x" }); // other frames do not count as life
    await vi.advanceTimersByTimeAsync(1);
    expect(sink.texts("warn")).toContain("[discovery] heartbeat timeout, closing");
    expect(handlers.onDisconnected).toHaveBeenCalledTimes(1);
    expect(handlers.onReconnecting).toHaveBeenCalledWith(1);

    // An attempt that neither opens nor closes is bounded the same way.
    await vi.advanceTimersByTimeAsync(1000);
    const hanging = FakeWebSocket.last();
    expect(hanging).not.toBe(ws);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(hanging.readyState).toBe(3);
  });

  it("connectToServer while waiting cancels the reconnect and connects at once, without onDisconnected", async () => {
    const { client, handlers } = setup({ learned: [A] });
    client.connect();
    FakeWebSocket.last().drop();
    expect(client.state).toBe(RelayState.Waiting);
    handlers.onDisconnected.mockClear();
    client.connectToServer(B);
    expect(FakeWebSocket.last().url).toBe(B);
    await vi.advanceTimersByTimeAsync(39_999);
    expect(urls()).toEqual([DEFAULT, B]);
    expect(handlers.onDisconnected).not.toHaveBeenCalled();
  });

  it("retryNow while waiting tries the next server at once, and a failure waits as the next attempt would", async () => {
    const { client, handlers } = setup({ learned: [A] });
    client.connect();
    FakeWebSocket.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    FakeWebSocket.last().drop();
    expect(handlers.onReconnecting).toHaveBeenLastCalledWith(2);
    // Attempt 2 would wait 2000 ms; Retry now goes at once, to the server it would have tried.
    expect(client.retryNow()).toBe(true);
    expect(urls()).toEqual([DEFAULT, DEFAULT, A]);
    expect(client.state).toBe(RelayState.Connecting);
    expect(client.retryNow()).toBe(false);
    FakeWebSocket.last().drop();
    expect(handlers.onReconnecting).toHaveBeenLastCalledWith(3);
    // Attempt 3 waits 4000 ms, and the 2000 ms timer the retry replaced fires nothing meanwhile.
    await vi.advanceTimersByTimeAsync(3999);
    expect(FakeWebSocket.instances).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeWebSocket.instances).toHaveLength(4);
  });

  it.each([
    ["never connected", (_c: RelayClient) => {}],
    ["connected", (c: RelayClient) => (c.connect(), FakeWebSocket.last().open())],
    ["stopped", (c: RelayClient) => (c.connect(), FakeWebSocket.last().drop(), c.disconnect())],
  ])("retryNow does nothing when %s", async (_name, arrange) => {
    const { client } = setup();
    arrange(client);
    const count = FakeWebSocket.instances.length;
    expect(client.retryNow()).toBe(false);
    await flush();
    expect(FakeWebSocket.instances).toHaveLength(count);
  });

  it("connectToServer detaches the old connection so its close does nothing", async () => {
    const { client, handlers } = setup();
    client.connect();
    const old = FakeWebSocket.last();
    old.open();
    client.connectToServer(A);
    await flush();
    expect(old.readyState).toBe(3);
    expect(handlers.onDisconnected).not.toHaveBeenCalled();
    expect(client.reconnectAttempt).toBe(0);
    old.receive({ type: "peer-left", peerId: "x" });
    expect(handlers.onPeerLeft).not.toHaveBeenCalled();
  });

  it("disconnect reports the close once and schedules nothing", async () => {
    const { client, handlers } = setup();
    client.connect();
    FakeWebSocket.last().open();
    client.disconnect();
    await flush();
    expect(handlers.onDisconnected).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(client.state).toBe(RelayState.Stopped);
  });

  it("sends only while open and sends geo-update for a new location once logged in", () => {
    const { client } = setup();
    client.connect();
    const ws = FakeWebSocket.last();
    client.sendSignal("t", { type: "offer", sdp: "x" });
    client.updateGeo({ lat: 1, lng: 2 });
    ws.open();
    expect(ws.sentFrames()[0]).toMatchObject({ type: "register", geo: { lat: 1, lng: 2 } });
    // Found before the login: the relay would refuse it now, so it waits.
    client.updateGeo({ lat: 3, lng: 4 });
    client.updateGeo(null);
    client.updateGeo({ lat: 5, lng: 6 });
    client.sendChallengeResponse("ab");
    ws.receive({ type: "peer-list", peers: [] });
    client.sendSignal("t", { type: "answer", sdp: "y" });
    client.updateGeo({ lat: 7, lng: 8 });
    ws.receive({ type: "peer-list", peers: [] });
    expect(ws.sentFrames().slice(1)).toEqual([
      { type: "challenge-response", signature: "ab" },
      { type: "geo-update", geo: { lat: 5, lng: 6 } },
      { type: "signal", targetPeerId: "t", payload: { type: "answer", sdp: "y" } },
      { type: "geo-update", geo: { lat: 7, lng: 8 } },
    ]);
  });

  it("does not repeat at the login the location its register carried", () => {
    const { client } = setup({ geo: { lat: 1, lng: 2 } });
    client.connect();
    const ws = FakeWebSocket.last();
    ws.open();
    ws.receive({ type: "peer-list", peers: [] });
    expect(ws.sentFrames().map((f) => f.type)).toEqual(["register"]);
  });

  it("keeps moving when the platform refuses a requested URL", async () => {
    class Refusing extends FakeWebSocket {
      constructor(url: string) {
        if (url === "bad url") throw new SyntaxError("invalid URL");
        super(url);
      }
    }
    const { client, handlers, sink } = setup();
    (client as unknown as { deps: { WebSocket: unknown } }).deps.WebSocket = Refusing;
    client.connectToServer("bad url");
    expect(sink.texts("warn")[0]).toMatch(/failed to open connection to bad url/);
    expect(handlers.onReconnecting).toHaveBeenCalledWith(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeWebSocket.last().url).toBe(DEFAULT);
  });
});

const peer = (id: string) => ({ peerId: id, fingerprint: id.slice(-6), displayName: id });
const server = (extra: object = {}) => ({ url: A, peerCount: 1, geo: null, ...extra });
const topoPeer = (extra: object = {}) => ({ ...peer("p1"), serverUrl: A, geo: { lat: 1, lng: 2 }, ...extra });

describe("RelayClient frames", () => {
  function connected() {
    const s = setup();
    s.client.connect();
    FakeWebSocket.last().open();
    return { ...s, ws: FakeWebSocket.last() };
  }

  it.each([
    ["peer-list", { peers: [peer("a"), { ...peer("b"), extra: 1 }] }, "onPeerList"],
    ["peer-list of 5000 entries", { peers: Array.from({ length: 5000 }, (_, i) => peer(`p${i}`)) }, "onPeerList"],
    ["peer-joined", { peer: peer("a") }, "onPeerJoined"],
    ["peer-left", { peerId: "a" }, "onPeerLeft"],
    ["peer-delta", { left: ["b"], joined: [peer("a"), { ...peer("c"), extra: 1 }] }, "onPeerDelta"],
    [
      "peer-delta of 5000 joined",
      { left: [], joined: Array.from({ length: 5000 }, (_, i) => peer(`p${i}`)) },
      "onPeerDelta",
    ],
    [
      "signal with sdpMid null",
      { fromPeerId: "a", payload: { type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 0 } },
      "onSignal",
    ],
    ["challenge", { nonce: "00ff" }, "onChallenge"],
    [
      "network-map with geo null and a version",
      { topology: { servers: [server({ version: "1.0" })], peers: [topoPeer()] } },
      "onNetworkMap",
    ],
    [
      "network-map with any coordinates",
      { topology: { servers: [server({ geo: { lat: 500, lng: -1e9 } })], peers: [] } },
      "onNetworkMap",
    ],
    ["ice-servers", { servers: [{ urls: "stun:x" }, 42] }, "onIceServers"],
  ] as const)("accepts %s", (name, fields, handler) => {
    const { ws, handlers, sink } = connected();
    ws.receive({ type: name.split(" ")[0], ...fields });
    expect(handlers[handler]).toHaveBeenCalledTimes(1);
    expect(sink.texts("warn")).toEqual([]);
  });

  it.each([
    [
      "5001 entries",
      "peer-list",
      { peers: Array.from({ length: 5001 }, (_, i) => peer(`p${i}`)) },
      "invalid peer-list payload",
    ],
    ["peers not an array", "peer-list", { peers: {} }, "invalid peer-list payload"],
    [
      "an entry without fingerprint",
      "peer-list",
      { peers: [peer("a"), { peerId: "b", displayName: "b" }] },
      "invalid peer-list entries",
    ],
    [
      "a non-string fingerprint",
      "peer-joined",
      { peer: { peerId: "a", fingerprint: 1, displayName: "a" } },
      "invalid peer-joined payload",
    ],
    ["a non-string peerId", "peer-left", { peerId: 5 }, "invalid peer-left payload"],
    ["no left", "peer-delta", { joined: [peer("a")] }, "invalid peer-delta payload"],
    ["a non-string left entry", "peer-delta", { left: ["a", 1], joined: [] }, "invalid peer-delta payload"],
    [
      "a joined entry without fingerprint",
      "peer-delta",
      { left: [], joined: [{ peerId: "b", displayName: "b" }] },
      "invalid peer-delta payload",
    ],
    [
      "5001 joined",
      "peer-delta",
      { left: [], joined: Array.from({ length: 5001 }, (_, i) => peer(`p${i}`)) },
      "invalid peer-delta payload",
    ],
    [
      "a candidate without sdpMid",
      "signal",
      { fromPeerId: "a", payload: { type: "ice-candidate", candidate: "c", sdpMLineIndex: 0 } },
      "invalid signal payload",
    ],
    [
      "sdpMLineIndex 1.5",
      "signal",
      { fromPeerId: "a", payload: { type: "ice-candidate", candidate: "c", sdpMid: "0", sdpMLineIndex: 1.5 } },
      "invalid signal payload",
    ],
    ["an unknown payload type", "signal", { fromPeerId: "a", payload: { type: "bye" } }, "invalid signal payload"],
    ["no fromPeerId", "signal", { payload: { type: "offer", sdp: "" } }, "invalid signal payload"],
    ["a non-string nonce", "challenge", { nonce: 7 }, "invalid challenge payload"],
    [
      "a server without geo",
      "network-map",
      { topology: { servers: [{ url: A, peerCount: 1 }], peers: [] } },
      "invalid network-map payload",
    ],
    [
      "a peer with geo undefined",
      "network-map",
      { topology: { servers: [], peers: [topoPeer({ geo: undefined })] } },
      "invalid network-map payload",
    ],
    [
      "a numeric version",
      "network-map",
      { topology: { servers: [server({ version: 2 })], peers: [] } },
      "invalid network-map payload",
    ],
    [
      "a string latitude",
      "network-map",
      { topology: { servers: [server({ geo: { lat: "1", lng: 2 } })], peers: [] } },
      "invalid network-map payload",
    ],
    [
      "5001 peers",
      "network-map",
      { topology: { servers: [], peers: Array.from({ length: 5001 }, () => topoPeer()) } },
      "invalid network-map payload",
    ],
  ])("drops a frame with %s", (_label, type, fields, warning) => {
    const { ws, handlers, sink } = connected();
    ws.receive({ type, ...fields });
    expect(sink.texts("warn")).toEqual([`[discovery] ${warning}`]);
    for (const h of Object.values(handlers)) if (h !== handlers.onConnected) expect(h).not.toHaveBeenCalled();
  });

  it.each([
    ["ice-servers without an array", { type: "ice-servers", servers: "stun:x" }],
    ["error without text", { type: "error", message: 1 }],
    ["an unknown type", { type: "welcome" }],
    ["JSON that is not an object", [1, 2]],
    ["a number", 5],
  ])("drops %s silently", (_name, frame) => {
    const { ws, sink, handlers } = connected();
    ws.receive(JSON.stringify(frame));
    expect(sink.lines.filter((l) => l.stream !== "log")).toEqual([]);
    expect(handlers.onIceServers).not.toHaveBeenCalled();
  });

  it("logs unparsable frames and relay errors", () => {
    const { ws, sink } = connected();
    ws.receive("{nope");
    ws.receive({ type: "error", message: "rate limited" });
    const errors = sink.texts("error");
    expect(errors[0]).toMatch(/^\[discovery\] failed to parse server message:/);
    expect(errors[1]).toBe("[discovery] rate limited");
  });
});

describe("challenge answers", () => {
  it("go out only on the connection that received the challenge", () => {
    const { client, handlers } = setup({ learned: [A] });
    client.connect();
    const first = FakeWebSocket.last();
    first.open();
    first.receive({ type: "challenge", nonce: "00ff" });
    const answerFirst = at(handlers.onChallenge.mock.calls, 0)[1] as (signature: string) => void;

    // The signature comes back after the client moved to another connection.
    client.connectToServer(B);
    const second = FakeWebSocket.last();
    second.open();
    answerFirst("late");
    expect(first.sentFrames().filter((f) => f.type === "challenge-response")).toEqual([]);
    expect(second.sentFrames().filter((f) => f.type === "challenge-response")).toEqual([]);

    second.receive({ type: "challenge", nonce: "0a0b" });
    (at(handlers.onChallenge.mock.calls, 1)[1] as (signature: string) => void)("sig");
    expect(second.sentFrames().filter((f) => f.type === "challenge-response")).toEqual([
      { type: "challenge-response", signature: "sig" },
    ]);
  });
});

describe("batched joins and leaves", () => {
  function connected(opts: Parameters<typeof setup>[0] = {}) {
    const s = setup(opts);
    s.client.connect();
    FakeWebSocket.last().open();
    const ws = FakeWebSocket.last();
    ws.receive({ type: "peer-list", peers: [] });
    return { ...s, ws };
  }
  const mapRequests = (ws: FakeWebSocket) => ws.sentFrames().filter((f) => f.type === "map-request").length;

  it("pass a delta whole, or as leaves then joins to a session without onPeerDelta", () => {
    const { ws, handlers } = connected();
    ws.receive({ type: "peer-delta", left: ["x", "y"], joined: [peer("a"), peer("b")] });
    expect(handlers.onPeerDelta).toHaveBeenCalledWith(["x", "y"], [peer("a"), peer("b")]);
    expect(handlers.onPeerJoined).not.toHaveBeenCalled();

    const old = connected({ withoutDelta: true });
    const order: string[] = [];
    old.handlers.onPeerLeft.mockImplementation((id: string) => order.push(`left ${id}`));
    old.handlers.onPeerJoined.mockImplementation((p: { peerId: string }) => order.push(`joined ${p.peerId}`));
    old.ws.receive({ type: "peer-delta", left: ["x", "y"], joined: [peer("a"), peer("b")] });
    expect(order).toEqual(["left x", "left y", "joined a", "joined b"]);
  });

  it("ask for the map once the changes settle, once per wait, longer for a larger map", async () => {
    const { ws } = connected();
    ws.receive({ type: "network-map", topology: { servers: [server()], peers: [] } });
    ws.receive({ type: "peer-delta", left: [], joined: [peer("a")] });
    await vi.advanceTimersByTimeAsync(MAP_REFRESH_MIN_MS - 1);
    ws.receive({ type: "peer-delta", left: ["a"], joined: [] });
    expect(mapRequests(ws)).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(mapRequests(ws)).toBe(1);

    // A map of 4000 peers: the next request waits 8 s.
    const many = Array.from({ length: 4000 }, (_, i) => topoPeer({ peerId: `p${i}` }));
    ws.receive({ type: "network-map", topology: { servers: [server()], peers: many } });
    ws.receive({ type: "peer-delta", left: [], joined: [peer("b")] });
    expect(mapRefreshDelay(4000)).toBe(8000);
    await vi.advanceTimersByTimeAsync(7999);
    expect(mapRequests(ws)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(mapRequests(ws)).toBe(2);
  });

  it("ask after a map-changed as after a delta, with nothing passed to the session", async () => {
    const { ws, handlers } = connected();
    ws.receive({ type: "map-changed" });
    ws.receive({ type: "map-changed" });
    await vi.advanceTimersByTimeAsync(MAP_REFRESH_MIN_MS);
    expect(mapRequests(ws)).toBe(1);
    expect(handlers.onPeerDelta).not.toHaveBeenCalled();
    expect(handlers.onNetworkMap).not.toHaveBeenCalled();
  });

  it("spread the requests of many clients by up to half the wait", async () => {
    const { ws } = connected({ random: () => 0.999 });
    ws.receive({ type: "peer-delta", left: [], joined: [peer("a")] });
    await vi.advanceTimersByTimeAsync(MAP_REFRESH_MIN_MS * 1.5 - 2);
    expect(mapRequests(ws)).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(mapRequests(ws)).toBe(1);
  });

  it("never ask a relay that sent no delta, nor carry a pending request over a reconnect", async () => {
    const { client, ws } = connected();
    ws.receive({ type: "peer-joined", peer: peer("a") });
    ws.receive({ type: "peer-left", peerId: "a" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(mapRequests(ws)).toBe(0);

    ws.receive({ type: "peer-delta", left: [], joined: [peer("a")] });
    ws.drop();
    await vi.advanceTimersByTimeAsync(1500);
    const next = FakeWebSocket.last();
    next.open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(mapRequests(ws)).toBe(0);
    expect(mapRequests(next)).toBe(0);
    expect(client.mapRefreshTimeout).toBeNull();
  });
});
