import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realTimers } from "../core/timers";
import { FakeDataChannel, FakePeerConnection } from "../testing/fake-rtc";
import { recordingLoggers } from "../testing/log-recorder";
import { PeerLink, PeerLinkManager, type PeerLinkHandlers } from "./peer-link";
import type { SignalingPayload } from "./signaling";
import { at } from "../testing/at";

const ALICE = "a".repeat(64);
const BOB = "b".repeat(64);

function makeLink(remote = BOB, iceServers: unknown[] = []) {
  const { sink, loggers } = recordingLoggers();
  const signals: SignalingPayload[] = [];
  const handlers = {
    onOpen: vi.fn(),
    onClose: vi.fn(),
    onMessage: vi.fn<(data: unknown) => void>(),
    onTrack: vi.fn(),
  } satisfies PeerLinkHandlers;
  const link = new PeerLink(remote, (p) => signals.push(p), handlers, {
    RTCPeerConnection: FakePeerConnection,
    timers: realTimers,
    log: loggers.get("webrtc"),
    iceServers,
  });
  return { link, signals, handlers, sink, pc: link.pc as FakePeerConnection };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  FakePeerConnection.reset();
});
afterEach(() => vi.useRealTimers());

describe("two links wired to each other", () => {
  it("open one ordered 'data' channel on both sides, each seeing onOpen once, and carry text", async () => {
    const a = makeLink(BOB);
    const b = makeLink(ALICE);
    // Signals travel on microtasks, like frames through a relay.
    const wire = (from: typeof a, to: typeof b) => {
      let sent = 0;
      return () => {
        for (; sent < from.signals.length; sent++) {
          const payload = at(from.signals, sent);
          queueMicrotask(() => void to.link.handleSignal(payload).catch((err) => errors.push(err)));
        }
      };
    };
    const errors: unknown[] = [];
    const aToB = wire(a, b);
    const bToA = wire(b, a);
    await a.link.createOffer();
    for (let i = 0; i < 5; i++) {
      aToB();
      bToA();
      await flush();
    }
    expect(errors).toEqual([]);
    expect(a.link.isOpen && b.link.isOpen).toBe(true);
    expect(a.handlers.onOpen).toHaveBeenCalledTimes(1);
    expect(b.handlers.onOpen).toHaveBeenCalledTimes(1);
    expect(a.link.dataChannel?.label).toBe("data");
    expect((a.link.dataChannel as FakeDataChannel).ordered).toBe(true);
    expect(b.signals.map((s) => s.type)).toEqual(["answer", "ice-candidate"]);
    expect(a.signals.map((s) => s.type)).toEqual(["offer", "ice-candidate"]);

    a.link.send("hello");
    await flush();
    expect(b.handlers.onMessage).toHaveBeenCalledWith("hello");

    // The ICE timers were cancelled by the open: nothing happens at 30 s.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(a.handlers.onClose).not.toHaveBeenCalled();

    // Closing one side reports the close on the other, once.
    a.link.close();
    await flush();
    expect(a.handlers.onClose).not.toHaveBeenCalled();
    expect(b.handlers.onClose).toHaveBeenCalledTimes(1);
    expect(b.link.destroyed).toBe(true);
    expect(b.pc.closed).toBe(true);
  });

  it("rejects a candidate that arrives before any remote description", async () => {
    const { link } = makeLink();
    await expect(
      link.handleSignal({ type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 0 }),
    ).rejects.toThrow(/remote description/);
  });
});

describe("ICE timeout and restarts", () => {
  it("closes a link whose peer never answers after 30 s and reports it once", async () => {
    const { link, handlers, sink, pc } = makeLink();
    await link.createOffer();
    await vi.advanceTimersByTimeAsync(29_999);
    expect(handlers.onClose).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(sink.texts("warn")).toEqual(["[webrtc] ICE timeout for bbbbbbbb... — closing"]);
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
    expect(pc.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
  });

  it("restarts on every 'disconnected', then closes at once on 'failed' past the limit", async () => {
    const { link, handlers, sink, pc, signals } = makeLink();
    for (let i = 0; i < 3; i++) {
      pc.setIceState("disconnected");
      await flush();
    }
    expect(link.iceRestartCount).toBe(3);
    expect(pc.offers).toEqual([{ iceRestart: true }, { iceRestart: true }, { iceRestart: true }]);
    expect(signals.filter((s) => s.type === "offer")).toHaveLength(3);
    expect(sink.texts("log")).toContain("[webrtc] ICE restart attempt 3/2 for bbbbbbbb...");
    pc.setIceState("failed");
    expect(sink.texts("warn")).toContain("[webrtc] ICE restart exhausted for bbbbbbbb... — closing");
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
    expect(pc.closed).toBe(true);
  });

  it("allows two restarts on 'failed' and two more after reaching 'connected'", async () => {
    const { link, handlers, pc } = makeLink();
    const fail = async () => {
      pc.setIceState("failed");
      await flush();
    };
    await fail();
    await fail();
    expect(link.iceRestartCount).toBe(2);
    pc.setIceState("connected");
    expect(link.iceRestartCount).toBe(0);
    expect(link.iceTimer).toBeNull();
    await fail();
    await fail();
    expect(handlers.onClose).not.toHaveBeenCalled();
    await fail();
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
    expect(pc.offers).toHaveLength(4);
  });

  it("closes and reports when a restart fails", async () => {
    const { link, handlers, sink, pc } = makeLink();
    pc.failCreateOffer = new Error("stack says no");
    await link.attemptIceRestart();
    expect(sink.texts("warn")).toEqual(["[webrtc] ICE restart failed for bbbbbbbb...: stack says no"]);
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
    expect(link.destroyed).toBe(true);
  });

  it("restarts the ICE timer on each restart offer", async () => {
    const { link, handlers, pc } = makeLink();
    pc.setIceState("disconnected");
    await vi.advanceTimersByTimeAsync(20_000);
    pc.setIceState("disconnected");
    await vi.advanceTimersByTimeAsync(29_999);
    expect(handlers.onClose).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
    expect(link.destroyed).toBe(true);
  });
});

describe("teardown", () => {
  it("close() detaches every handler, calls none, and ignores late events and steps", async () => {
    const { link, handlers, signals, pc } = makeLink();
    const offering = link.createOffer();
    const channel = link.dataChannel as FakeDataChannel;
    link.close();
    await offering;
    expect(signals).toEqual([]);
    expect([
      pc.onicecandidate,
      pc.ontrack,
      pc.ondatachannel,
      pc.oniceconnectionstatechange,
      pc.onnegotiationneeded,
    ]).toEqual([null, null, null, null, null]);
    expect([channel.onopen, channel.onclose, channel.onmessage]).toEqual([null, null, null]);
    expect(channel.readyState).toBe("closed");
    expect(pc.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(handlers.onClose).not.toHaveBeenCalled();
    await link.handleSignal({ type: "offer", sdp: "x:offer" });
    await link.attemptIceRestart();
    expect(signals).toEqual([]);
  });

  it("resolves pending drain waits false on close and true on bufferedamountlow", async () => {
    const { link } = makeLink();
    await link.createOffer();
    const channel = link.dataChannel as FakeDataChannel;
    channel.readyState = "open";
    channel.bufferedAmount = 1 << 20;
    expect(await link.waitForBufferedAmountLow(2 << 20)).toBe(true);
    const drained = link.waitForBufferedAmountLow(64 * 1024);
    expect(channel.bufferedAmountLowThreshold).toBe(64 * 1024);
    channel.drain();
    expect(await drained).toBe(true);
    channel.bufferedAmount = 1 << 20;
    const cut = link.waitForBufferedAmountLow(0);
    link.close();
    expect(await cut).toBe(false);
  });
});

describe("send", () => {
  it.each([
    ["no channel", undefined, "[webrtc] send failed to bbbbbbbb... — data channel state: null"],
    ["a connecting channel", "connecting", "[webrtc] send failed to bbbbbbbb... — data channel state: connecting"],
    ["a closing channel", "closing", "[webrtc] send failed to bbbbbbbb... — data channel state: closing"],
  ] as const)("logs and drops with %s", (_name, state, line) => {
    const { link, sink } = makeLink();
    if (state) {
      link.setupDataChannel(new FakeDataChannel("data", true));
      (link.dataChannel as FakeDataChannel).readyState = state;
    }
    link.send("x");
    expect(sink.texts("warn")).toEqual([line]);
  });

  it("logs a throwing send", () => {
    const { link, sink } = makeLink();
    const channel = new FakeDataChannel("data", true);
    channel.readyState = "open";
    channel.send = () => {
      throw new Error("queue full");
    };
    link.setupDataChannel(channel);
    link.send("x");
    expect(sink.texts("warn")).toEqual(["[webrtc] send threw for bbbbbbbb...: queue full"]);
  });
});

describe("PeerLinkManager", () => {
  function manager() {
    const { sink, loggers } = recordingLoggers();
    const changed = vi.fn();
    const mgr = new PeerLinkManager(changed, {
      RTCPeerConnection: FakePeerConnection,
      timers: realTimers,
      log: loggers.get("webrtc"),
    });
    return { mgr, sink, changed };
  }

  it("keeps one link per peer, even one whose channel has closed", () => {
    const { mgr } = manager();
    const first = mgr.getOrCreate(BOB, () => {}, {});
    const channel = new FakeDataChannel("data", true);
    channel.readyState = "closed";
    first.dataChannel = channel;
    expect(mgr.getOrCreate(BOB, () => {}, { onOpen: vi.fn() })).toBe(first);
    expect(FakePeerConnection.instances).toHaveLength(1);
  });

  it("sendTo returns false silently without an open link and true with one", () => {
    const { mgr, sink } = manager();
    expect(mgr.sendTo(BOB, "x")).toBe(false);
    const link = mgr.getOrCreate(BOB, () => {}, {});
    expect(mgr.sendTo(BOB, "x")).toBe(false);
    const channel = new FakeDataChannel("data", true);
    channel.readyState = "open";
    link.setupDataChannel(channel);
    expect(mgr.sendTo(BOB, "x")).toBe(true);
    expect(channel.sent).toEqual(["x"]);
    expect(mgr.getConnectedPeerIds()).toEqual(new Set([BOB]));
    expect(sink.lines).toEqual([]);
    // A message the channel refuses (over its size limit) is reported as not sent.
    expect(mgr.sendTo(BOB, "y".repeat(FakeDataChannel.maxMessageSize + 1))).toBe(false);
    expect(channel.sent).toEqual(["x"]);
  });

  it("takes the channel's message size from the transport, 256 KiB until it is known", () => {
    const { mgr } = manager();
    const link = mgr.getOrCreate(BOB, () => {}, {});
    expect(link.maxMessageSize).toBe(262_144);
    (link.pc as { sctp?: unknown }).sctp = { maxMessageSize: 65_536 };
    expect(link.maxMessageSize).toBe(65_536);
  });

  it("gives new links the current ICE servers, and none while the list is empty", () => {
    const { mgr, sink } = manager();
    mgr.getOrCreate(ALICE, () => {}, {});
    mgr.setIceServers([{ urls: "stun:127.0.0.1:3478" }]);
    mgr.getOrCreate(BOB, () => {}, {});
    expect(FakePeerConnection.instances.map((pc) => pc.config)).toEqual([
      undefined,
      { iceServers: [{ urls: "stun:127.0.0.1:3478" }] },
    ]);
    expect(sink.texts()).toEqual(["[webrtc] ICE servers updated: 1 server(s)"]);
  });

  it("closeAndRemove and closeAll close without reporting and never notify by themselves", () => {
    const { mgr, changed } = manager();
    const onClose = vi.fn();
    const a = mgr.getOrCreate(ALICE, () => {}, { onClose });
    const b = mgr.getOrCreate(BOB, () => {}, { onClose });
    mgr.closeAndRemove(ALICE);
    expect(a.destroyed).toBe(true);
    expect(mgr.get(ALICE)).toBeUndefined();
    mgr.closeAll();
    expect(b.destroyed).toBe(true);
    expect([...mgr.values()]).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    expect(changed).not.toHaveBeenCalled();
  });
});

describe("a second data channel on one link", () => {
  it("opens the link once, delivers from both channels, and ends the link only with the last one", async () => {
    const { link, handlers } = makeLink();
    const first = new FakeDataChannel("data", true);
    const second = new FakeDataChannel("data", true);
    link.setupDataChannel(first);
    first.markOpen();
    link.setupDataChannel(second);
    second.markOpen();
    await flush();
    expect(handlers.onOpen).toHaveBeenCalledTimes(1);
    expect(link.dataChannel).toBe(first);

    second.onmessage?.({ data: "from the second" });
    first.onmessage?.({ data: "from the first" });
    expect(handlers.onMessage.mock.calls.map((c) => c[0])).toEqual(["from the second", "from the first"]);

    first.close();
    await flush();
    expect(link.destroyed).toBe(false);
    expect(link.dataChannel).toBe(second);
    link.send("still here");
    expect(second.sent).toEqual(["still here"]);
    expect(handlers.onClose).not.toHaveBeenCalled();

    second.close();
    await flush();
    expect(link.destroyed).toBe(true);
    expect(handlers.onClose).toHaveBeenCalledTimes(1);
  });

  it("close() detaches and closes every channel", () => {
    const { link, handlers } = makeLink();
    const channels = [new FakeDataChannel("data", true), new FakeDataChannel("data", true)];
    for (const c of channels) {
      link.setupDataChannel(c);
      c.markOpen();
    }
    link.close();
    expect(channels.map((c) => [c.readyState, c.onmessage, c.onclose])).toEqual([
      ["closed", null, null],
      ["closed", null, null],
    ]);
    expect(handlers.onClose).not.toHaveBeenCalled();
  });
});

describe("first offers that cross (two devices of one identity)", () => {
  it("are both taken, and both links open", async () => {
    const a = makeLink(BOB);
    const b = makeLink(ALICE);
    const errors: unknown[] = [];
    const sent: [number, number] = [0, 0];
    const pump = () => {
      for (const [i, from, to] of [
        [0, a, b],
        [1, b, a],
      ] as const) {
        for (; sent[i] < from.signals.length; sent[i]++) {
          const payload = at(from.signals, sent[i]);
          queueMicrotask(() => void to.link.handleSignal(payload).catch((err) => errors.push(err)));
        }
      }
    };
    await Promise.all([a.link.createOffer(), b.link.createOffer()]);
    for (let i = 0; i < 8; i++) {
      pump();
      await flush();
    }
    expect(a.link.isOpen && b.link.isOpen).toBe(true);
    expect(a.handlers.onOpen).toHaveBeenCalledTimes(1);
    expect(b.handlers.onOpen).toHaveBeenCalledTimes(1);
  });
});

describe("renegotiating an open link", () => {
  /** Two open links whose signals reach each other unless `cut` is set. */
  async function openPair() {
    const a = makeLink(BOB);
    const b = makeLink(ALICE);
    const state = { cut: false, errors: [] as unknown[] };
    const pump = (from: typeof a, to: typeof b) => {
      let sent = 0;
      return () => {
        for (; sent < from.signals.length; sent++) {
          const payload = at(from.signals, sent);
          if (state.cut) continue;
          queueMicrotask(() => void to.link.handleSignal(payload).catch((err) => state.errors.push(err)));
        }
      };
    };
    const pumps = [pump(a, b), pump(b, a)];
    const run = async () => {
      for (let i = 0; i < 8; i++) {
        for (const p of pumps) p();
        await flush();
      }
    };
    await a.link.createOffer();
    await run();
    expect(a.link.isOpen && b.link.isOpen).toBe(true);
    return { a, b, state, run };
  }

  it("resolves once the answer is applied, and settles offers that cross: the answering side yields and offers again", async () => {
    const { a, b, state, run } = await openPair();
    const offers = (l: typeof a) => l.signals.filter((s) => s.type === "offer").length;
    const [aBefore, bBefore] = [offers(a), offers(b)];
    let done = 0;
    const both = Promise.all([a.link.renegotiate(), b.link.renegotiate()]).then(() => (done = 2));
    await run();
    await both;
    expect(done).toBe(2);
    expect(state.errors).toEqual([]);
    // The offering side's offer won; the other one yielded and offered once more.
    expect(offers(a) - aBefore).toBe(1);
    expect(offers(b) - bBefore).toBe(2);
    expect([a.pc.signalingState, b.pc.signalingState]).toEqual(["stable", "stable"]);
  });

  it.each([
    [
      "no answer comes within 15 s",
      async (p: Awaited<ReturnType<typeof openPair>>) => {
        p.state.cut = true;
        await p.run();
        await vi.advanceTimersByTimeAsync(15_000);
      },
      /no answer/,
    ],
    [
      "the answer cannot be applied",
      async (p: Awaited<ReturnType<typeof openPair>>) => {
        const apply = p.a.pc.setRemoteDescription.bind(p.a.pc);
        p.a.pc.setRemoteDescription = async (d) => {
          if (d.type === "answer") throw new Error("InvalidAccessError: bad answer");
          return apply(d);
        };
        await p.run();
      },
      /bad answer/,
    ],
    [
      "the offer cannot be made",
      async (p: Awaited<ReturnType<typeof openPair>>) => {
        await p.run();
      },
      /createOffer failed/,
    ],
    [
      "the link closes first",
      async (p: Awaited<ReturnType<typeof openPair>>) => {
        p.state.cut = true;
        p.a.link.close();
        await p.run();
      },
      /closed/,
    ],
  ])("rejects when %s", async (name, meanwhile, error) => {
    const pair = await openPair();
    if (name === "the offer cannot be made") FakePeerConnection.failNextOffers = 1;
    const outcome = pair.a.link.renegotiate().then(
      () => "resolved",
      (err: Error) => err.message,
    );
    await meanwhile(pair);
    expect(await outcome).toMatch(error);
  });
});
