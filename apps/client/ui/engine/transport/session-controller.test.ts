import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { createSession } from "../index";
import { PeerMessageDispatcher } from "../messaging/dispatch";
import { wire } from "../messaging/envelope";
import { PeerRateLimiter } from "../messaging/rate-limiter";
import { FakeBridge } from "../testing/fake-bridge";
import { FakePeerConnection } from "../testing/fake-rtc";
import { deviceProofCommands, linkProofCommands } from "../testing/fake-signatures";
import { FakeRelay } from "../testing/fake-relay";
import { FakeWebSocket } from "../testing/fake-websocket";
import { recordingLoggers } from "../testing/log-recorder";
import { ChangeNotifier } from "../change-notifier";
import { SessionPhase, type SessionController } from "./session-controller";
import type { ModuleRegistry, SessionModule } from "./session-module";
import { at } from "../testing/at";

const LOW = "1".repeat(64);
const HIGH = "e".repeat(64);
const RELAY = "ws://127.0.0.1:9";

/** The core commands a session needs before it links, answered for `peerId`; `overrides` replace some. */
function fakeBridge(peerId: string, overrides: Record<string, (args?: object) => unknown> = {}) {
  return new FakeBridge({
    get_identity_info: { public_key: peerId, fingerprint: peerId.slice(-6), display_name: `user-${peerId[0]}` },
    get_x25519_public_key: "c".repeat(64),
    db_get_all_known_keys: [],
    db_get_site_id: "5173".repeat(8),
    sign_relay_challenge: (args: Record<string, unknown>) => `sig:${String(args.nonceHex)}`,
    ...deviceProofCommands(peerId),
    ...linkProofCommands(peerId),
    ...overrides,
  });
}

/**
 * A controller on its own. Unless `wantsLower` is false it asks for a link to
 * every listed peer whose id sorts before its own, so that of two such
 * sessions one offers (the later id) and the other answers.
 */
function makeSession(
  peerId: string,
  relay: FakeRelay,
  overrides: Record<string, (args?: object) => unknown> = {},
  { wantsLower = true }: { wantsLower?: boolean } = {},
) {
  const prefs = new MemoryPreferenceStore();
  const { sink, loggers } = recordingLoggers(prefs);
  const metrics = new Metrics(prefs);
  const bridge = fakeBridge(peerId, overrides);
  const dispatcher = new PeerMessageDispatcher({
    rateLimiter: new PeerRateLimiter(metrics),
    metrics,
    log: loggers.get("webrtc"),
  });
  const received: Array<[string, unknown]> = [];
  dispatcher.register("typing", (_ctx, from, m) => void received.push([from, m.isTyping]));
  dispatcher.register("key-exchange", (_ctx, from, m) => void received.push([from, `key:${String(m.signature)}`]));
  const session = createSession({
    bridge,
    prefs,
    loggers,
    metrics,
    WebSocket: relay.WebSocket,
    RTCPeerConnection: FakePeerConnection,
    fetch: vi.fn(),
    geolocation: null,
    defaultRelayUrl: RELAY,
    dispatcher,
    random: () => 0,
    // The controller on its own: these tests fill the steps and handlers themselves.
    modules: () => [],
  });
  if (wantsLower) {
    const asked = new Set<string>();
    session.changes.subscribe(() => {
      for (const p of session.state.peers) {
        if (p.peerId >= peerId || asked.has(p.peerId)) continue;
        asked.add(p.peerId);
        session.wantLink(p.peerId, "conversation");
      }
    });
  }
  return { session, sink, commands: () => bridge.commands(), received, prefs, metrics };
}

const flush = async (ms = 0) => {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(ms / 10);
};

beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.reset();
  FakePeerConnection.reset();
});
afterEach(() => vi.useRealTimers());

describe("two sessions through one relay", () => {
  it("link up with the later id offering, run the open steps once, carry text, and survive a relay restart", async () => {
    const relay = new FakeRelay();
    const low = makeSession(LOW, relay);
    const high = makeSession(HIGH, relay);
    const opened: string[] = [];
    for (const [name, s] of [
      ["low", low.session],
      ["high", high.session],
    ] as const) {
      s.linkOpenSteps.set("keyExchange", (_s, peerId) => void opened.push(`${name}->${peerId[0]}`));
    }
    await low.session.start();
    await flush();
    await high.session.start();
    await flush(100);

    expect(relay.online()).toEqual([LOW, HIGH]);
    expect(relay.frames.filter((f) => f.frame.type === "challenge-response").map((f) => f.frame.signature)).toEqual([
      `sig:${"1".padStart(64, "0")}`,
      `sig:${"2".padStart(64, "0")}`,
    ]);
    // Only the later id sent an offer.
    const offers = relay.frames.filter(
      (f) => f.frame.type === "signal" && (f.frame.payload as { type: string }).type === "offer",
    );
    expect(offers.map((f) => f.from)).toEqual([HIGH]);

    expect(low.session.state.connectedPeerIds).toEqual(new Set([HIGH]));
    expect(high.session.state.connectedPeerIds).toEqual(new Set([LOW]));
    expect(opened.sort()).toEqual(["high->1", "low->e"]);
    expect(low.sink.texts("log")).toContain(`[webrtc] data channel open with ${HIGH.slice(0, 8)}...`);
    expect(low.session.state.peers.map((p) => p.peerId)).toEqual([HIGH]);
    expect(high.session.state.peers.map((p) => p.peerId)).toEqual([LOW]);

    expect(high.session.sendTo(LOW, wire({ type: "typing", isTyping: true }))).toBe(true);
    await flush();
    expect(low.received).toEqual([[HIGH, true]]);

    // A relay restart leaves the open link working.
    relay.restart();
    await flush(1500);
    expect(low.session.state.connected).toBe(true);
    expect(low.session.state.connectedPeerIds).toEqual(new Set([HIGH]));
    expect(FakePeerConnection.instances).toHaveLength(2);
    expect(low.session.sendTo(HIGH, wire({ type: "typing", isTyping: false }))).toBe(true);
    await flush();
    expect(high.received).toEqual([[LOW, false]]);
    expect(opened).toHaveLength(2);

    // "peer-left" closes it.
    high.session.teardown();
    await flush();
    expect(low.session.state.connectedPeerIds.size).toBe(0);
    expect(low.session.connMgr.get(HIGH)).toBeUndefined();
    expect(low.session.state.peers).toEqual([]);
    expect(low.metrics.get("connections.closed")).toBe(1);
    low.session.teardown();
  });

  it("switchNode closes every link at once and re-links with the peers the new relay lists", async () => {
    const relay = new FakeRelay();
    const low = makeSession(LOW, relay);
    const high = makeSession(HIGH, relay);
    await low.session.start();
    await high.session.start();
    await flush(100);
    const firstLink = high.session.connMgr.get(LOW)!;
    expect(firstLink.isOpen).toBe(true);

    high.session.switchNode("wss://Other.example:443/x");
    expect(high.session.state.hopping).toBe(true);
    expect(firstLink.destroyed).toBe(true);
    expect(high.session.state.connectedPeerIds.size).toBe(0);
    expect(high.prefs.get("tarnwick:preferred-server")).toBe("wss://other.example");
    await flush(100);
    expect(FakeWebSocket.last().url).toBe("wss://Other.example:443/x");
    expect(high.session.state.hopping).toBe(false);
    expect(high.session.state.connectedServerUrl).toBe("wss://Other.example:443/x");
    // The fake relay serves every URL, so the new relay lists the same peer.
    expect(high.session.connMgr.get(LOW)).not.toBe(firstLink);
    expect(high.session.state.connectedPeerIds).toEqual(new Set([LOW]));
    low.session.teardown();
    high.session.teardown();
  });
});

describe("start-up", () => {
  it("runs the load steps, then the identity commands, in order, and then connects", async () => {
    const relay = new FakeRelay();
    const { session, commands, sink } = makeSession(LOW, relay, {
      db_get_all_known_keys: () => [
        { peerId: HIGH, x25519Public: "d".repeat(64) },
        { peerId: LOW, x25519Public: "0".repeat(64) },
      ],
    });
    const order: string[] = [];
    for (const name of ["replicationProgress", "contacts", "conversations", "groups"] as const) {
      session.loadSteps.set(name, () => {
        order.push(name);
        return Promise.resolve();
      });
    }
    session.loadSteps.set("contacts", () => {
      order.push("contacts");
      return Promise.reject(new Error("store down"));
    });
    session.startupSteps.set("notifications", () => void order.push("notifications"));
    session.rememberDisplayNames = (rows) => order.push(`names:${rows.length}`);
    await session.start();
    expect(order).toEqual(["notifications", "groups", "conversations", "contacts", "replicationProgress", "names:2"]);
    expect(commands()).toEqual([
      "get_identity_info",
      "get_x25519_public_key",
      "db_get_all_known_keys",
      "db_get_site_id",
    ]);
    expect(session.peerX25519Ref.get(LOW)).toBe("c".repeat(64)); // own key first, not replaced by a pinned row
    expect(session.peerX25519Ref.get(HIGH)).toBe("d".repeat(64));
    expect(session.state.peerKeyVersion).toBe(1);
    expect(session.state.phase).toBe(SessionPhase.Running);
    expect(sink.texts("log")).toEqual(
      expect.arrayContaining([
        "[crypto] X25519 public key: cccccccc...",
        "[crypto] loaded 2 known peer keys",
        "[cr-sync] local site ID: 51735173...",
      ]),
    );
    expect(FakeWebSocket.instances.map((w) => w.url)).toEqual([RELAY]);
    session.teardown();
  });

  it("goes on without the optional keys and logs each failure", async () => {
    const fail = () => {
      throw new Error("no");
    };
    const { session, sink } = makeSession(LOW, new FakeRelay(), {
      get_x25519_public_key: fail,
      db_get_all_known_keys: fail,
      db_get_site_id: fail,
    });
    await session.start();
    expect(sink.texts("warn")).toEqual([
      "[crypto] failed to derive X25519 key no",
      "[crypto] failed to load known keys no",
      "[cr-sync] failed to generate site ID no",
    ]);
    expect(session.localX25519).toBeNull();
    expect(session.state.phase).toBe(SessionPhase.Running);
    session.teardown();
  });

  it.each([
    ["no identity", { get_identity_info: () => null }],
    [
      "a failing identity call",
      {
        get_identity_info: () => {
          throw new Error("locked");
        },
      },
    ],
  ])("stays loading without a relay connection for %s", async (_name, overrides) => {
    const { session } = makeSession(LOW, new FakeRelay(), overrides);
    await session.start();
    expect(session.state.phase).toBe(SessionPhase.Loading);
    expect(FakeWebSocket.instances).toHaveLength(0);
  });

  it("never connects when the session ends during start-up", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const { session } = makeSession(LOW, new FakeRelay(), { db_get_site_id: () => gate.then(() => "site") });
    const starting = session.start();
    await flush();
    session.teardown();
    release();
    await starting;
    expect(FakeWebSocket.instances).toHaveLength(0);
    expect(session.state.phase).toBe(SessionPhase.Ended);
  });

  it("logs a challenge it cannot sign and answers nothing", async () => {
    const relay = new FakeRelay();
    const { session, sink } = makeSession(LOW, relay, {
      sign_relay_challenge: () => {
        throw new Error("invalid nonce hex");
      },
    });
    await session.start();
    await flush();
    expect(sink.texts("error")).toEqual(["[auth] failed to sign challenge: invalid nonce hex"]);
    expect(relay.frames.map((f) => f.frame.type)).toEqual(["register"]);
    session.teardown();
  });
});

describe("relay handlers and link steps", () => {
  async function running(peerId = HIGH, options: { wantsLower?: boolean } = {}) {
    const relay = new FakeRelay();
    const s = makeSession(peerId, relay, {}, options);
    await s.session.start();
    await flush();
    const ws = FakeWebSocket.last();
    return { ...s, ws, relay };
  }
  const peer = (id: string, name = id[0]) => ({ peerId: id, fingerprint: id.slice(-6), displayName: name });
  const links = (s: SessionController) => [...s.connMgr.connections.keys()];

  it("offers only to peers it wants, whichever way their ids sort, never to its own id, and never twice", async () => {
    const { session, ws } = await running("5".repeat(64));
    const lower = "2".repeat(64);
    const higher = "9".repeat(64);
    const stranger = "a".repeat(64);
    session.wantLink(higher, "conversation");
    session.wantLink("5".repeat(64), "conversation");
    ws.receive({ type: "peer-list", peers: [peer(higher), peer(lower), peer(stranger), peer("5".repeat(64))] });
    await flush();
    // The own id stands for other devices of this identity, which are linked by device id only;
    // a listed stranger gets no link; a lower id this side wants (the fixture's) does.
    expect(links(session).sort()).toEqual([lower, higher].sort());
    ws.receive({ type: "peer-list", peers: [peer(lower), peer(higher)] });
    await flush();
    expect(links(session).sort()).toEqual([lower, higher].sort());
    expect(FakePeerConnection.instances).toHaveLength(2);
    session.teardown();
  });

  for (const [full, offers] of [
    [true, true],
    [false, false],
  ] as const) {
    it(`a conversation opened with an unlisted peer ${offers ? "offers: the relay's list is full" : "waits: the relay lists everyone"}`, async () => {
      const { session, ws } = await running("5".repeat(64), { wantsLower: false });
      const shown = Array.from({ length: full ? 4999 : 10 }, (_, i) =>
        peer((0x1000 + i).toString(16).padStart(64, "a")),
      );
      ws.receive({ type: "peer-list", peers: shown });
      const unlisted = "9".repeat(64);
      // A wish that is not urgent does not reach past the list.
      session.wantLink(unlisted, "conversation");
      expect(links(session)).toEqual([]);
      session.conversationOpened(unlisted);
      await flush();
      expect(links(session)).toEqual(offers ? [unlisted] : []);
      session.teardown();
    });
  }

  it("peer-joined replaces and moves an entry, and opens nothing for a peer that has a link", async () => {
    const { session, ws, metrics } = await running();
    ws.receive({ type: "peer-list", peers: [peer(LOW, "old"), peer("2".repeat(64))] });
    ws.receive({ type: "peer-joined", peer: peer(LOW, "new") });
    expect(session.state.peers.map((p) => p.displayName)).toEqual(["2", "new"]);
    expect(FakePeerConnection.instances).toHaveLength(2);
    expect(metrics.get("connections.opened")).toBe(1);
    session.teardown();
  });

  it("a peer-delta: links of those who left go, those who joined get offers, an entry that comes again moves", async () => {
    const { session, ws, metrics } = await running();
    const [two, three, four] = ["2".repeat(64), "3".repeat(64), "4".repeat(64)];
    ws.receive({ type: "peer-list", peers: [] });
    ws.receive({ type: "peer-delta", left: [], joined: [peer(two), peer(three)] });
    await flush();
    expect(links(session)).toEqual([two, three]);
    ws.receive({ type: "peer-delta", left: [two], joined: [peer(four), peer(three, "renamed")] });
    await flush();
    expect(session.state.peers.map((p) => [p.peerId, p.displayName])).toEqual([
      [four, "4"],
      [three, "renamed"],
    ]);
    expect(links(session)).toEqual([three, four]);
    expect(metrics.get("connections.opened")).toBe(4);
    expect(metrics.get("connections.closed")).toBe(1);
    session.teardown();
  });

  it("network maps are published and their servers merged in order", async () => {
    const { session, ws, prefs } = await running();
    const topology = {
      servers: [
        { url: "wss://b.example", peerCount: 1, geo: null },
        { url: "ws://10.0.0.1", peerCount: 1, geo: null },
        { url: "wss://a.example", peerCount: 2, geo: { lat: 1, lng: 2 } },
      ],
      peers: [],
    };
    ws.receive({ type: "network-map", topology });
    expect(session.state.topology).toEqual(topology);
    expect(JSON.parse(prefs.get("tarnwick:known-servers")!)).toEqual(["wss://b.example", "wss://a.example"]);
    session.teardown();
  });

  it("runs the open steps in their fixed order, sends known-servers, and the close steps in theirs", async () => {
    const relay = new FakeRelay();
    const low = makeSession(LOW, relay);
    const high = makeSession(HIGH, relay);
    const order: string[] = [];
    let releaseGroupKeys: () => void = () => {};
    for (const name of ["flushQueue", "presence", "contacts", "sync", "keyExchange"] as const) {
      high.session.linkOpenSteps.set(name, () => void order.push(name));
    }
    high.session.linkOpenSteps.set("groupKeys", () => {
      order.push("groupKeys");
      return new Promise<void>((r) => (releaseGroupKeys = r));
    });
    for (const name of ["presence", "calls", "files", "typing"] as const) {
      high.session.linkCloseSteps.set(name, (_s, peerId) => void order.push(`close:${name}:${peerId[0]}`));
    }
    const knownServers: unknown[] = [];
    low.session.deps.dispatcher.register("known-servers", (_c, _f, m) => void knownServers.push(m.urls));
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(order).toEqual(["keyExchange", "sync", "groupKeys", "contacts", "presence", "flushQueue"]);
    expect(knownServers).toEqual([[RELAY]]);
    releaseGroupKeys();

    // The remote side closing its channel reaches the close steps once.
    order.length = 0;
    low.session.connMgr.get(HIGH)!.close();
    await flush();
    expect(order).toEqual(["close:typing:1", "close:files:1", "close:calls:1", "close:presence:1"]);
    expect(high.sink.texts("log")).toContain(`[webrtc] data channel closed with ${LOW.slice(0, 8)}...`);
    expect(high.session.connMgr.get(LOW)).toBeUndefined();
    low.session.teardown();
    high.session.teardown();
  });

  it("drops the relay, closes links and stops start-up steps at teardown", async () => {
    const relay = new FakeRelay();
    const s = makeSession(HIGH, relay);
    const stopped = vi.fn();
    s.session.startupSteps.set("presence", () => stopped);
    await s.session.start();
    await flush();
    FakeWebSocket.last().receive({ type: "peer-list", peers: [peer(LOW)] });
    const link = s.session.connMgr.get(LOW)!;
    s.session.teardown();
    await flush(60_000);
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(link.destroyed).toBe(true);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(s.session.state.connected).toBe(false);
  });
});

describe("soundness of links and steps", () => {
  function pair() {
    const relay = new FakeRelay();
    const low = makeSession(LOW, relay);
    const high = makeSession(HIGH, relay);
    return { relay, low, high };
  }

  it("ignores answers and candidates for a peer without a link, and still links on its next offer", async () => {
    const relay = new FakeRelay();
    const s = makeSession(LOW, relay);
    await s.session.start();
    await flush();
    const ws = FakeWebSocket.last();
    ws.receive({
      type: "signal",
      fromPeerId: HIGH,
      payload: { type: "ice-candidate", candidate: "c", sdpMid: "0", sdpMLineIndex: 0 },
    });
    ws.receive({ type: "signal", fromPeerId: HIGH, payload: { type: "answer", sdp: "x" } });
    await flush();
    expect(s.session.connMgr.get(HIGH)).toBeUndefined();
    expect(FakePeerConnection.instances).toHaveLength(0);

    const high = makeSession(HIGH, relay);
    await high.session.start();
    await flush(100);
    expect(s.session.state.connectedPeerIds).toEqual(new Set([HIGH]));
    s.session.teardown();
    high.session.teardown();
  });

  it("closes a link whose first signal fails, so the peer's next offer gets through", async () => {
    const relay = new FakeRelay();
    const s = makeSession(LOW, relay);
    await s.session.start();
    await flush();
    const ws = FakeWebSocket.last();
    // An offer that names no known connection makes the answer side fail.
    vi.spyOn(FakePeerConnection.prototype, "setRemoteDescription").mockRejectedValueOnce(new Error("bad sdp"));
    ws.receive({ type: "signal", fromPeerId: HIGH, payload: { type: "offer", sdp: "" } });
    const failing = s.session.connMgr.get(HIGH)!;
    await flush();
    expect(s.sink.texts("error")).toContain("[webrtc] handleSignal failed: bad sdp");
    expect(failing.destroyed).toBe(true);
    expect(s.session.connMgr.get(HIGH)).toBeUndefined();
    ws.receive({ type: "signal", fromPeerId: HIGH, payload: { type: "offer", sdp: "" } });
    await flush();
    const next = s.session.connMgr.get(HIGH)!;
    expect(next).not.toBe(failing);
    expect((next.pc as FakePeerConnection).localDescription?.type).toBe("answer");
    vi.restoreAllMocks();
    s.session.teardown();
  });

  it("makes a new attempt after a failed createOffer without waiting for the next peer list", async () => {
    const { low, high } = pair();
    await low.session.start();
    await flush();
    FakePeerConnection.failNextOffers = 2;
    await high.session.start();
    await flush(100);
    expect(high.sink.texts("error")).toContain("[webrtc] createOffer failed: OperationError: createOffer failed");
    expect(high.session.connMgr.get(LOW)).toBeUndefined();
    await flush(1000); // first retry fails too, the next waits 2000 ms
    expect(high.session.state.connectedPeerIds.size).toBe(0);
    await flush(2000);
    expect(high.session.state.connectedPeerIds).toEqual(new Set([LOW]));
    expect(high.sink.texts("log")).toEqual(
      expect.arrayContaining([
        `[webrtc] retrying link to ${LOW.slice(0, 8)}... in 1000 ms`,
        `[webrtc] retrying link to ${LOW.slice(0, 8)}... in 2000 ms`,
      ]),
    );
    low.session.teardown();
    high.session.teardown();
  });

  it("runs every start-up, link-open and link-close step although one of each throws", async () => {
    const { low, high } = pair();
    const ran: string[] = [];
    const boom = (name: string) => () => {
      ran.push(name);
      throw new Error(`${name} broke`);
    };
    high.session.startupSteps.set("notifications", boom("notifications"));
    high.session.startupSteps.set("typing", () => void ran.push("typing"));
    high.session.linkOpenSteps.set("keyExchange", boom("keyExchange"));
    high.session.linkOpenSteps.set("sync", () => {
      ran.push("sync");
      return Promise.reject(new Error("sync broke"));
    });
    high.session.linkOpenSteps.set("flushQueue", () => void ran.push("flushQueue"));
    high.session.linkCloseSteps.set("typing", boom("close:typing"));
    high.session.linkCloseSteps.set("presence", () => void ran.push("close:presence"));
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(high.session.state.phase).toBe(SessionPhase.Running);
    expect(ran).toEqual(["notifications", "typing", "keyExchange", "sync", "flushQueue"]);
    low.session.connMgr.get(HIGH)!.close();
    await flush();
    expect(ran.slice(5)).toEqual(["close:typing", "close:presence"]);
    expect(high.sink.texts("error")).toEqual(
      expect.arrayContaining([
        "[app] start-up step notifications failed: notifications broke",
        `[app] link-open step keyExchange failed for ${LOW.slice(0, 8)}...: keyExchange broke`,
        `[app] link-open step sync failed for ${LOW.slice(0, 8)}...: sync broke`,
        `[app] link-close step typing failed for ${LOW.slice(0, 8)}...: close:typing broke`,
      ]),
    );
    low.session.teardown();
    high.session.teardown();
  });

  it.each([
    [
      "peer-left",
      // The second connection is the later session's.
      () => at(FakeWebSocket.instances, 1).receive({ type: "peer-left", peerId: LOW }),
    ],
    ["a node switch", (s: SessionController) => s.switchNode("wss://other.example")],
    ["teardown", (s: SessionController) => s.teardown()],
  ])("runs the link-close steps when the link goes away through %s", async (_name, end) => {
    const { low, high } = pair();
    const closed: string[] = [];
    high.session.linkCloseSteps.set("typing", (_s, peerId) => void closed.push(peerId));
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(high.session.state.connectedPeerIds).toEqual(new Set([LOW]));
    end(high.session);
    expect(closed).toEqual([LOW]);
    expect(high.session.state.connectedPeerIds.size).toBe(0);
    low.session.teardown();
    high.session.teardown();
  });

  it("hands no other frame of a link to its handler before the link's first frame has been handled", async () => {
    const { low, high } = pair();
    low.session.holdFramesUntil("key-exchange");
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(low.session.isHoldingFrames(HIGH)).toBe(true);
    high.session.sendTo(LOW, wire({ type: "typing", isTyping: true }));
    high.session.sendTo(LOW, wire({ type: "key-exchange", x25519PublicKey: "a".repeat(64), signature: "s1" }));
    high.session.sendTo(LOW, wire({ type: "typing", isTyping: false }));
    await flush();
    expect(low.received).toEqual([[HIGH, "key:s1"]]);
    low.session.releaseFrames(HIGH);
    await flush();
    expect(low.received).toEqual([
      [HIGH, "key:s1"],
      [HIGH, true],
      [HIGH, false],
    ]);
    expect(low.session.isHoldingFrames(HIGH)).toBe(false);
    high.session.sendTo(LOW, wire({ type: "typing", isTyping: true }));
    await flush();
    expect(low.received.at(-1)).toEqual([HIGH, true]);
    low.session.teardown();
    high.session.teardown();
  });

  it("writes the metrics every 300 s and at teardown", async () => {
    const { session, prefs, metrics } = makeSession(LOW, new FakeRelay());
    await session.start();
    metrics.increment("messages.sent");
    await flush(300_000);
    expect(JSON.parse(prefs.get("tarnwick:metrics")!)).toContainEqual(["messages.sent", 1]);
    metrics.increment("messages.sent");
    session.teardown();
    expect(JSON.parse(prefs.get("tarnwick:metrics")!)).toContainEqual(["messages.sent", 2]);
  });
});

describe("feature modules", () => {
  it("register handlers, steps and teardown through one registry, and are found by name", async () => {
    const relay = new FakeRelay();
    const low = makeSession(LOW, relay);
    const high = makeSession(HIGH, relay);
    const events: string[] = [];
    const module = {
      name: "probe",
      changes: new ChangeNotifier(),
      register(r: ModuleRegistry) {
        r.onStartup("typing", () => () => events.push("stopped"));
        r.onLoad("contacts", () => void events.push("loaded"));
        r.onLinkOpen("presence", (peerId, link) => {
          events.push(`open:${peerId[0]}`);
          link.send(wire({ type: "presence", status: "online" }));
        });
        r.onLinkClose("presence", (peerId) => void events.push(`close:${peerId[0]}`));
        r.handle("presence", (_ctx, from, m) => void events.push(`presence:${from[0]}:${String(m.status)}`));
        r.onTeardown(() => events.push("teardown"));
        expect(r.context.identity()).toBeNull();
      },
    };
    low.session.use(module);
    high.session.linkOpenSteps.set(
      "presence",
      (_s, _p, link) => void link.send(wire({ type: "presence", status: "away" })),
    );
    expect(() => low.session.use(module)).toThrow(RangeError);
    expect(low.session.feature("probe")).toBe(module);
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(events).toEqual(["loaded", "open:e", `presence:e:away`]);
    expect(low.session.context.isLinkOpen(HIGH)).toBe(true);
    low.session.teardown();
    expect(events.slice(3)).toEqual(["close:e", "teardown", "stopped"]);
    expect(low.session.deps.dispatcher.hasHandler("presence")).toBe(false);
    high.session.teardown();
  });
});

describe("devices of one identity", () => {
  type Running = ReturnType<typeof makeSession> & { device: string; peerId: string };
  let relay: FakeRelay;
  let running: Running[];

  beforeEach(() => {
    relay = new FakeRelay();
    running = [];
  });
  afterEach(() => {
    for (const r of running) r.session.teardown();
  });

  async function device(
    peerId: string,
    deviceId: string,
    overrides: Record<string, (args?: object) => unknown> = {},
    module?: SessionModule,
  ): Promise<Running> {
    const s = makeSession(peerId, relay, overrides);
    if (module) s.session.use(module);
    s.prefs.set("tarnwick:device-id", deviceId);
    const r = { ...s, device: deviceId, peerId };
    running.push(r);
    await s.session.start();
    await flush(100);
    return r;
  }

  async function leave(r: Running): Promise<void> {
    r.session.teardown();
    running.splice(running.indexOf(r), 1);
    await flush(100);
  }

  /** Open links by key. */
  const open = (r: Running) => [...r.session.connMgr.getConnectedPeerIds()].sort();
  const offersBetween = (fromPeer: string) =>
    relay.frames.filter(
      (f) => f.from === fromPeer && f.frame.type === "signal" && (f.frame.payload as { type: string }).type === "offer",
    );

  it("link every pair of devices once, offered by the later device id, each under its own key", async () => {
    const b = await device(HIGH, "b");
    const a = await device(HIGH, "a");
    expect(open(a)).toEqual([`${HIGH}/b`]);
    expect(open(b)).toEqual([`${HIGH}/a`]);
    // One offer, from "b", addressed to "a".
    expect(offersBetween(HIGH).map((f) => f.frame.targetDeviceId)).toEqual(["a"]);
    // Device links are nobody's conversation: the published peers stay empty.
    expect(a.session.state.connectedPeerIds.size).toBe(0);

    const c = await device(HIGH, "c");
    expect(open(a)).toEqual([`${HIGH}/b`, `${HIGH}/c`]);
    expect(open(b)).toEqual([`${HIGH}/a`, `${HIGH}/c`]);
    expect(open(c)).toEqual([`${HIGH}/a`, `${HIGH}/b`]);
    expect(
      offersBetween(HIGH)
        .map((f) => f.frame.targetDeviceId)
        .sort(),
    ).toEqual(["a", "a", "b"]);
    expect(new Set(FakePeerConnection.instances.map((pc) => pc.id)).size).toBe(6);

    // The device that leaves takes only its own links with it.
    await leave(b);
    expect(open(a)).toEqual([`${HIGH}/c`]);
    expect(open(c)).toEqual([`${HIGH}/a`]);
    await leave(c);
    expect(open(a)).toEqual([]);
    expect(a.session.connMgr.connections.size).toBe(0);
  });

  /** Records the sync step and the replication requests a device handles; its sync step asks at once. */
  function syncProbe(log: string[], name: string): SessionModule {
    return {
      name: "probe",
      register(r: ModuleRegistry) {
        r.handle(
          "cr-sync-request",
          (c, _from, m) => void log.push(`${name} handled ${String(m.siteId)} on ${c.linkKey}`),
        );
        r.onLinkOpen("sync", (_peerId, link) => {
          log.push(`${name} sync step on ${link.linkKey}`);
          link.send(wire({ type: "cr-sync-request", siteId: name, sinceVersion: 0 }));
        });
      },
    };
  }

  it("sync starts on a device link only once the other device has proven the identity", async () => {
    const log: string[] = [];
    const b = await device(HIGH, "b", {}, syncProbe(log, "b"));
    const a = await device(HIGH, "a", {}, syncProbe(log, "a"));
    expect(log.sort()).toEqual([
      `a handled b on ${HIGH}/b`,
      `a sync step on ${HIGH}/b`,
      `b handled a on ${HIGH}/a`,
      `b sync step on ${HIGH}/a`,
    ]);
    expect(a.sink.texts("log")).toContain("[webrtc] own device b proved the identity");
    expect(b.session.isLinkOpen(`${HIGH}/a`)).toBe(true);
  });

  it("a device that cannot prove the identity is closed and gets nothing across", async () => {
    const log: string[] = [];
    // The honest device takes its time to check, so the impostor's request is there before the verdict.
    const slowCheck = (args?: object) =>
      new Promise((resolve) => setTimeout(() => resolve(linkProofCommands(HIGH).verify_link_proof(args)), 1000));
    const honest = await device(HIGH, "b", { verify_link_proof: slowCheck }, syncProbe(log, "honest"));
    // Signs with another key: the relay let it in, but it does not hold the identity's key.
    const impostor = await device(HIGH, "a", linkProofCommands(LOW), syncProbe(log, "impostor"));
    expect(log).toContain(`impostor sync step on ${HIGH}/b`);
    await flush(2000);
    expect(log.filter((l) => l.startsWith("honest"))).toEqual([]);
    expect(honest.session.isLinkOpen(`${HIGH}/a`)).toBe(false);
    expect(
      honest.sink
        .texts("warn")
        .some((t) => t.includes("own device a failed its link proof (a signature that does not verify)")),
    ).toBe(true);
    // Nor does the honest device send anything for sync on that link.
    const honestToImpostor = FakePeerConnection.instances
      .flatMap((pc) => pc.channels)
      .flatMap((ch) => ch.sent)
      .filter((t) => t.includes("cr-sync"));
    expect(honestToImpostor.every((t) => t.includes('"siteId":"impostor"'))).toBe(true);
    void impostor;
  });

  it("only sync frames pass on a device link", async () => {
    const b = await device(HIGH, "b");
    const a = await device(HIGH, "a");
    b.session.sendTo(`${HIGH}/a`, wire({ type: "typing", isTyping: true }));
    await flush();
    expect(a.received).toEqual([]);
    expect(a.sink.texts("warn").some((t) => t.includes("dropped a frame from own device b that is not for sync"))).toBe(
      true,
    );
  });

  it.each([
    ["offers", HIGH, LOW],
    ["is offered to", LOW, HIGH],
  ])("another identity that %s a two-device identity links to the device sorting first only", async (_, other, own) => {
    const second = await device(own, "m-second");
    const first = await device(own, "f-first");
    const peer = await device(other, "p");
    expect(open(peer)).toEqual([own]);
    expect(open(first)).toEqual([`${own}/m-second`, other].sort());
    expect(open(second)).toEqual([`${own}/f-first`]);
    expect(first.session.connMgr.get(other)?.remoteDeviceId).toBe("p");
    expect(peer.session.connMgr.get(own)?.remoteDeviceId).toBe("f-first");
    // No link to the peer was even started on the other device.
    expect(second.session.connMgr.get(other)).toBeUndefined();
    // Text reaches the device that speaks for the identity.
    expect(peer.session.sendTo(own, wire({ type: "typing", isTyping: true }))).toBe(true);
    await flush();
    expect(first.received).toEqual([[other, true]]);
    expect(second.received).toEqual([]);

    // It leaves: the other device takes over and the peer links to it.
    await leave(first);
    await flush(5000);
    expect(open(peer)).toEqual([own]);
    expect(peer.session.connMgr.get(own)?.remoteDeviceId).toBe("m-second");
    expect(open(second)).toEqual([other]);

    // A device sorting before it arrives and takes the peer over.
    const newcomer = await device(own, "a-new");
    await flush(5000);
    expect(open(newcomer)).toEqual([`${own}/m-second`, other].sort());
    expect(open(second)).toEqual([`${own}/a-new`]);
    expect(peer.session.connMgr.get(own)?.remoteDeviceId).toBe("a-new");
  });

  it("a signal addressed to one device of this identity is taken by that device alone", async () => {
    const a = await device(LOW, "a");
    const b = await device(LOW, "b");
    const deliver = (to: string, toDeviceId: string) =>
      relay.clients
        .find((c) => c.deviceId === to)!
        .ws.receive({
          type: "signal",
          fromPeerId: HIGH,
          payload: { type: "offer", sdp: "pc999:offer:1", fromDeviceId: "h", toDeviceId },
        });
    // "a" speaks for the identity, but not for an offer meant for "b".
    deliver("a", "b");
    await flush();
    expect(a.session.connMgr.get(HIGH)).toBeUndefined();
    // "b" does not speak for it, but takes an offer meant for it.
    deliver("b", "b");
    await flush();
    expect(b.session.connMgr.get(HIGH)?.remoteDeviceId).toBe("h");
  });
});
