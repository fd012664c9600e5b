import { describe, expect, it, vi } from "vitest";
import { wire } from "../messaging/envelope";
import { at } from "../testing/at";
import { FakeMedia } from "../testing/fake-media";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { FakeDataChannel, FakePeerConnection, FakeSender } from "../testing/fake-rtc";
import { FakeWebSocket } from "../testing/fake-websocket";
import { MemoryPreferenceStore, PrefKey } from "../core/preferences";
import { CALL_ERROR_MS, CALL_DEVICES_PREF, CallController, CallText } from "./call-controller";
import { PEER_ENTRIES_PER_WINDOW, PEER_ENTRY_WINDOW_MS, callEntryText } from "./call-log";
import { RING_PERIOD_MS, RING_TONES_HZ, type AudioContextLike } from "./ring-tone";

/** An audio output that records the tones started on it. */
class FakeAudio implements AudioContextLike {
  currentTime = 0;
  readonly destination = {};
  readonly tones: number[] = [];
  closed = 0;
  resume = () => Promise.resolve();
  close = () => {
    this.closed += 1;
    return Promise.resolve();
  };
  createOscillator() {
    const tones = this.tones;
    const osc = {
      frequency: { value: 0 },
      connect: () => undefined,
      start: () => void tones.push(osc.frequency.value),
      stop: () => undefined,
    };
    return osc;
  }
  createGain() {
    return {
      gain: { value: 1, setValueAtTime: () => undefined, linearRampToValueAtTime: () => undefined },
      connect: () => undefined,
    };
  }
}

useFakeNetwork();

function client(relay: FakeRelay, peerId: string, prefs = new MemoryPreferenceStore()) {
  const media = new FakeMedia();
  const audio = new FakeAudio();
  const calls = new CallController(
    () => media,
    () => audio,
  );
  const c = fakeClient(relay, new FakeCore(peerId), () => [calls], { prefs });
  c.session.calls = calls;
  return { ...c, peerId, media, audio, calls };
}
type Client = ReturnType<typeof client>;

/** Clients on one relay, started, with their links open. */
async function network(...ids: string[]) {
  const relay = new FakeRelay();
  const clients = ids.map((id) => client(relay, id));
  for (const c of clients) await c.session.start();
  await flush(100);
  return clients;
}

async function pair() {
  const clients = await network(LOW, HIGH);
  return { low: at(clients, 0), high: at(clients, 1) };
}

/** The call frames `from` sent to `to`, without `v`. */
function callFrames(from: Client, to: string): Array<Record<string, unknown>> {
  const channel = from.session.connMgr.get(to)?.dataChannel as FakeDataChannel | undefined;
  return (channel?.sent ?? [])
    .map((text) => JSON.parse(text) as Record<string, unknown>)
    .filter((m) => String(m.type).startsWith("call-") || m.type === "screen-share")
    .map(({ v: _v, ...rest }) => rest);
}

function pc(from: Client, to: string): FakePeerConnection {
  return from.session.connMgr.get(to)!.pc as unknown as FakePeerConnection;
}

/** `caller` calls `callee`, who answers; both are active with each other's media. */
async function connectCall(caller: Client, callee: Client, mediaType: "audio" | "video") {
  await caller.calls.startCall(callee.peerId, mediaType);
  await flush();
  await callee.calls.answerCall();
  await flush(100);
  for (const [self, other] of [
    [caller, callee],
    [callee, caller],
  ] as const) {
    expect(self.calls.activeCall).toMatchObject({ peerId: other.peerId, state: "active" });
  }
}

const liveOf = (c: Client) => c.media.live().map((t) => t.label);

describe("a call between two peers", () => {
  it("rings, is answered, carries both sides' tracks, mutes and releases every device when hung up", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "video");
    expect(high.calls.activeCall).toMatchObject({ state: "ringing", direction: "outgoing", mediaType: "video" });
    await flush();
    expect(callFrames(high, LOW)).toEqual([{ type: "call-offer", mediaType: "video" }]);
    expect(low.calls.activeCall).toMatchObject({
      peerId: HIGH,
      state: "ringing",
      direction: "incoming",
      mediaType: "video",
    });
    expect(low.media.requests).toEqual([]);

    await low.calls.answerCall();
    await flush(100);
    expect(callFrames(low, HIGH)).toEqual([{ type: "call-answer", accepted: true }]);
    for (const [self, other] of [
      [high, low],
      [low, high],
    ] as const) {
      const call = self.calls.activeCall!;
      expect(call).toMatchObject({ state: "active", peerId: other.peerId });
      expect(call.startedAt).not.toBeNull();
      expect(call.localStream!.getTracks().map((t) => t.kind)).toEqual(["audio", "video"]);
      expect(
        call
          .remoteStream!.getTracks()
          .map((t) => t.kind)
          .sort(),
      ).toEqual(["audio", "video"]);
    }
    // The caller renegotiated once, after the answer.
    expect(pc(high, LOW).offers).toHaveLength(2);

    low.calls.toggleMute();
    expect(low.calls.activeCall!.isMuted).toBe(true);
    expect(low.calls.activeCall!.localStream!.getAudioTracks().map((t) => t.enabled)).toEqual([false]);
    low.calls.toggleMute();
    expect(low.calls.activeCall!.localStream!.getAudioTracks().map((t) => t.enabled)).toEqual([true]);

    const remote = high.calls.activeCall!.remoteStream!.getTracks();
    high.calls.endCall();
    await flush();
    expect(callFrames(high, LOW).at(-1)).toEqual({ type: "call-end" });
    for (const c of [low, high]) {
      expect(c.calls.activeCall).toBeNull();
      expect(liveOf(c)).toEqual([]);
      expect(pc(c, c === low ? HIGH : LOW).senders.every((s) => s.track === null)).toBe(true);
    }
    expect(remote.map((t) => t.readyState)).toEqual(["ended", "ended"]);
  });

  it("declined by the callee leaves both without a call and the caller told", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    low.calls.declineCall();
    await flush();
    expect(callFrames(low, HIGH)).toEqual([{ type: "call-answer", accepted: false }]);
    expect(low.calls.activeCall).toBeNull();
    expect(high.calls.activeCall).toBeNull();
    expect(high.calls.callError).toBe(CallText.declined);
    expect(liveOf(high)).toEqual([]);
  });

  it("given up by the caller while ringing stops ringing on the callee's side too", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    high.calls.declineCall();
    await flush();
    expect(callFrames(high, LOW).at(-1)).toEqual({ type: "call-end" });
    expect(low.calls.activeCall).toBeNull();
  });
});

describe("refused and ignored call messages", () => {
  it("a second call while one is active is refused and leaves the current call as it was", async () => {
    const clients = await network(LOW, HIGH, THIRD);
    const [low, high, third] = [at(clients, 0), at(clients, 1), at(clients, 2)];
    await connectCall(high, low, "audio");
    const before = low.calls.activeCall;
    await third.calls.startCall(LOW, "video");
    await flush();
    expect(callFrames(low, THIRD)).toEqual([{ type: "call-answer", accepted: false }]);
    expect(low.calls.activeCall).toBe(before);
    expect(third.calls.activeCall).toBeNull();
    expect(third.calls.callError).toBe(CallText.declined);
    expect(liveOf(third)).toEqual([]);
  });

  it.each([
    ["an answer to a call that rings in, not out", "ringing-in", HIGH, { type: "call-answer", accepted: true }],
    ["an answer during an active call", "active", HIGH, { type: "call-answer", accepted: false }],
    ["an answer from a peer not in the call", "ringing-out", THIRD, { type: "call-answer", accepted: true }],
    ["a hang-up from a peer not in the call", "active", THIRD, { type: "call-end" }],
    ["a screen share from a peer not in the call", "active", THIRD, { type: "screen-share", sharing: true }],
  ])("%s changes nothing", async (_name, phase, forger, frame) => {
    const clients = await network(LOW, HIGH, THIRD);
    const [low, high, third] = [at(clients, 0), at(clients, 1), at(clients, 2)];
    if (phase === "ringing-in") await high.calls.startCall(LOW, "audio");
    if (phase === "ringing-out") await low.calls.startCall(HIGH, "audio");
    if (phase === "active") await connectCall(high, low, "audio");
    await flush();
    const before = low.calls.activeCall;
    const captures = low.media.requests.length;
    const sender = [high, third].find((c) => c.peerId === forger)!;
    sender.session.sendTo(LOW, wire(frame));
    await flush(100);
    expect(low.calls.activeCall).toBe(before);
    // The peer could not open the microphone by answering for us.
    expect(low.media.requests.length).toBe(captures);
  });

  it("both sides calling each other at once end in one clear refusal each, never two calls", async () => {
    const { low, high } = await pair();
    await Promise.all([low.calls.startCall(HIGH, "video"), high.calls.startCall(LOW, "video")]);
    await flush(100);
    for (const [self, other] of [
      [low, HIGH],
      [high, LOW],
    ] as const) {
      expect(self.calls.activeCall).toBeNull();
      expect(self.calls.callError).toBe(CallText.declined);
      expect(callFrames(self, other)).toEqual([
        { type: "call-offer", mediaType: "video" },
        { type: "call-answer", accepted: false },
      ]);
      expect(liveOf(self)).toEqual([]);
    }
  });
});

describe("a call ended while a camera or microphone is still opening", () => {
  const endings: Array<[string, (c: { low: Client; high: Client }) => void]> = [
    ["the caller hangs up", ({ high }) => high.calls.endCall()],
    ["the link closes", ({ high }) => high.session.connMgr.get(LOW)!.pc.close()],
    ["the peer leaves the relay", () => at(FakeWebSocket.instances, 1).receive({ type: "peer-left", peerId: LOW })],
    ["the user switches node", ({ high }) => high.session.switchNode("wss://other.example")],
    ["the session ends", ({ high }) => high.session.teardown()],
  ];

  it.each(endings)("releases the capture of startCall when %s", async (_name, end) => {
    const { low, high } = await pair();
    high.media.holding = true;
    const started = high.calls.startCall(LOW, "video");
    end({ low, high });
    await flush();
    expect(high.calls.activeCall).toBeNull();
    high.media.releaseAll();
    await started;
    await flush();
    expect(high.media.tracks).toHaveLength(2);
    expect(liveOf(high)).toEqual([]);
    // No offer went out: the callee never rang.
    expect(low.calls.activeCall).toBeNull();
  });

  it("releases the capture of answerCall when the caller hangs up meanwhile, and sends no answer", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "video");
    await flush();
    low.media.holding = true;
    const answering = low.calls.answerCall();
    // A second press while the first capture is pending opens nothing more.
    await low.calls.answerCall();
    high.calls.endCall();
    await flush();
    expect(low.calls.activeCall).toBeNull();
    low.media.releaseAll();
    await answering;
    await flush();
    expect(low.media.requests).toHaveLength(1);
    expect(liveOf(low)).toEqual([]);
    expect(callFrames(low, HIGH)).toEqual([]);
  });

  it.each([
    ["turning the camera on", (c: Client) => c.calls.toggleVideo()],
    ["starting to share the screen", (c: Client) => c.calls.toggleScreenShare()],
  ])("releases the capture of %s", async (_name, act) => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    low.media.holding = true;
    const pending = act(low);
    high.calls.endCall();
    await flush();
    low.media.releaseAll();
    await pending;
    await flush();
    expect(low.calls.activeCall).toBeNull();
    expect(liveOf(low)).toEqual([]);
    expect(callFrames(low, HIGH).some((m) => m.type === "screen-share")).toBe(false);
  });
});

describe("capture failures", () => {
  it.each([
    ["NotAllowedError", CallText.permissionDenied],
    ["NotReadableError", CallText.captureFailed],
  ])("%s when placing a call shows %j, then clears it after 5000 ms", async (refusal, text) => {
    const { low, high } = await pair();
    high.media.refuse = refusal;
    await high.calls.startCall(LOW, "video");
    await flush();
    expect(high.calls.activeCall).toBeNull();
    expect(high.calls.callError).toBe(text);
    expect(callFrames(high, LOW)).toEqual([]);
    expect(high.sink.texts("error")).toEqual(["[webrtc] failed to start call: user capture refused"]);
    await vi.advanceTimersByTimeAsync(CALL_ERROR_MS - 1);
    expect(high.calls.callError).toBe(text);
    await vi.advanceTimersByTimeAsync(1);
    expect(high.calls.callError).toBeNull();
    expect(low.calls.activeCall).toBeNull();
  });

  it("when answering tells the caller no, and each new error is shown for the full time", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    low.media.refuse = "NotAllowedError";
    await low.calls.answerCall();
    await flush();
    expect(callFrames(low, HIGH)).toEqual([{ type: "call-answer", accepted: false }]);
    expect(low.calls.callError).toBe(CallText.permissionDenied);
    expect(high.calls.callError).toBe(CallText.declined);
    expect(liveOf(high)).toEqual([]);

    await vi.advanceTimersByTimeAsync(3000);
    await high.calls.startCall(LOW, "audio");
    await flush();
    low.media.refuse = "NotFoundError";
    await low.calls.answerCall();
    expect(low.calls.callError).toBe(CallText.captureFailed);
    await vi.advanceTimersByTimeAsync(CALL_ERROR_MS - 1);
    expect(low.calls.callError).toBe(CallText.captureFailed);
    await vi.advanceTimersByTimeAsync(1);
    expect(low.calls.callError).toBeNull();
  });
});

describe("camera", () => {
  it("off stops the capture and empties the sender; on opens exactly one new capture on that sender", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "video");
    const link = pc(low, HIGH);
    const senders = link.senders.length;
    const offers = link.offers.length;
    const camera = at(low.calls.activeCall!.localStream!.getVideoTracks(), 0);

    await low.calls.toggleVideo();
    expect(low.calls.activeCall!.isVideoOff).toBe(true);
    expect(camera.readyState).toBe("ended");
    const video = link.senders.find((s) => s.replaced.length > 0)!;
    expect(video.track).toBeNull();

    const first = low.calls.toggleVideo();
    const second = low.calls.toggleVideo();
    await Promise.all([first, second]);
    await flush();
    const cameras = low.media.tracks.filter((t) => t.label === "camera");
    expect(cameras.map((t) => t.readyState)).toEqual(["ended", "live"]);
    expect(video.track).toBe(cameras[1]);
    expect(low.calls.activeCall).toMatchObject({ isVideoOff: false, mediaType: "video" });
    expect(link.senders).toHaveLength(senders);
    expect(link.offers).toHaveLength(offers);
  });

  it("on in an audio call adds a video sender, renegotiates, and the peer receives it", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    await low.calls.toggleVideo();
    await flush(100);
    expect(low.calls.activeCall!.mediaType).toBe("video");
    expect(pc(low, HIGH).senders.map((s) => s.track?.kind)).toEqual(["audio", "video"]);
    expect(high.calls.activeCall!.remoteStream!.getVideoTracks()).toHaveLength(1);
    expect(low.calls.activeCall!.state).toBe("active");
  });
});

describe("screen sharing", () => {
  it("in a video call takes the camera's sender without renegotiating and gives it back", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "video");
    const link = pc(low, HIGH);
    const offers = link.offers.length;
    const video = link.senders.find((s) => s.track?.kind === "video")!;
    const camera = video.track;

    await low.calls.toggleScreenShare();
    await flush();
    expect(video.track).toBe(low.calls.screenTrack);
    expect(link.offers).toHaveLength(offers);
    expect(high.calls.activeCall!.remoteIsScreenSharing).toBe(true);

    await low.calls.toggleScreenShare();
    await flush();
    expect(video.track).toBe(camera);
    expect(low.calls.activeCall!.isScreenSharing).toBe(false);
    expect(high.calls.activeCall!.remoteIsScreenSharing).toBe(false);
    expect(low.media.tracks.find((t) => t.label === "screen")!.readyState).toBe("ended");
  });

  it("in an audio call adds a sender and renegotiates; ended by the system it stops the same way", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    const link = pc(low, HIGH);
    const offers = link.offers.length;
    await low.calls.toggleScreenShare();
    await flush(100);
    expect(link.offers).toHaveLength(offers + 1);
    const shared = link.senders.at(-1) as FakeSender;
    expect(shared.track).toBe(low.calls.screenTrack);
    expect(high.calls.activeCall!.remoteStream!.getTracks().map((t) => t.kind)).toEqual(["audio", "video"]);

    const screen = low.media.tracks.find((t) => t.label === "screen")!;
    screen.end();
    await flush();
    expect(shared.track).toBeNull();
    expect(low.calls.screenTrack).toBeNull();
    expect(screen.listenerCount("ended")).toBe(0);
    expect(callFrames(low, HIGH).filter((m) => m.type === "screen-share")).toEqual([
      { type: "screen-share", sharing: true },
      { type: "screen-share", sharing: false },
    ]);
    expect(high.calls.activeCall!.remoteIsScreenSharing).toBe(false);
  });

  it("is refused before the call is active", async () => {
    const { high } = await pair();
    await high.calls.startCall(LOW, "video");
    await high.calls.toggleScreenShare();
    expect(high.media.requests.filter((r) => r.what === "display")).toEqual([]);
  });
});

describe("renegotiation", () => {
  it("offers that cross are settled: both sides' new tracks arrive", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    await Promise.all([low.calls.toggleVideo(), high.calls.toggleVideo()]);
    await flush(200);
    for (const c of [low, high]) {
      expect(c.calls.activeCall).toMatchObject({ state: "active", mediaType: "video" });
      expect(c.calls.activeCall!.remoteStream!.getVideoTracks()).toHaveLength(1);
    }
  });

  it("that fails ends the call on both sides with an error instead of leaving it without media", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    pc(high, LOW).failCreateOffer = new Error("OperationError: no offer");
    await low.calls.answerCall();
    await flush(100);
    expect(high.calls.activeCall).toBeNull();
    expect(high.calls.callError).toBe(CallText.connectionFailed);
    expect(high.sink.texts("error")).toContain("[webrtc] call renegotiation failed: OperationError: no offer");
    expect(low.calls.activeCall).toBeNull();
    for (const c of [low, high]) expect(liveOf(c)).toEqual([]);
  });

  it("that gets no answer gives up after the timeout and ends the call", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    // The peer stops answering signals.
    const lowLink = low.session.connMgr.get(HIGH)!;
    lowLink.handleSignal = async () => {};
    await high.calls.toggleScreenShare();
    await flush(15_000);
    expect(high.calls.activeCall).toBeNull();
    expect(high.calls.callError).toBe(CallText.connectionFailed);
    expect(low.calls.activeCall).toBeNull();
  });
});

describe("the call ends with its link", () => {
  it.each([
    ["the data channel closes", (c: Client) => (c.session.connMgr.get(LOW)!.dataChannel as FakeDataChannel).close()],
    ["the peer leaves the relay", () => at(FakeWebSocket.instances, 1).receive({ type: "peer-left", peerId: LOW })],
    ["the user switches node", (c: Client) => c.session.switchNode("wss://other.example")],
    ["the session ends", (c: Client) => c.session.teardown()],
  ])("when %s, on both sides, with every track released", async (_name, close) => {
    const { low, high } = await pair();
    await connectCall(high, low, "video");
    await high.calls.toggleScreenShare();
    await flush();
    close(high);
    await flush(100);
    expect(high.calls.activeCall).toBeNull();
    expect(liveOf(high)).toEqual([]);
    // The other side's link closes with it.
    expect(low.calls.activeCall).toBeNull();
    expect(liveOf(low)).toEqual([]);
    low.session.teardown();
    high.session.teardown();
    expect(vi.getTimerCount()).toBe(0);
  });
});

/** The texts of the call entries in `self`'s conversation with `other`. */
const entries = (self: Client, other: Client) => self.calls.entriesOf(other.peerId).map(callEntryText);

describe("what a call leaves in the timeline", () => {
  it("on both sides: its length when answered, missed when not, declined for the one who declined", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "audio");
    await flush(7000);
    low.calls.endCall();
    await flush();
    expect(entries(high, low)).toEqual(["Audio call, 0:07"]);
    expect(entries(low, high)).toEqual(["Audio call, 0:07"]);

    // Given up by the caller while it rang.
    await high.calls.startCall(LOW, "video");
    await flush();
    high.calls.endCall();
    await flush();
    // Declined by the callee.
    await high.calls.startCall(LOW, "audio");
    await flush();
    low.calls.declineCall();
    await flush();
    expect(entries(high, low).slice(1)).toEqual(["Missed video call", "Missed audio call"]);
    expect(entries(low, high).slice(1)).toEqual(["Missed video call", "Declined audio call"]);
  });

  it("a call that could not capture leaves nothing: its offer never went out", async () => {
    const { low, high } = await pair();
    high.media.refuse = "NotAllowedError";
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(high.calls.callError).toBe(CallText.permissionDenied);
    expect([entries(high, low), entries(low, high)]).toEqual([[], []]);
  });

  it("an offer refused because another call goes on is a missed call in the caller's conversation", async () => {
    const all = await network(LOW, HIGH, THIRD);
    const [a, b, c] = [at(all, 0), at(all, 1), at(all, 2)];
    await connectCall(a, b, "audio");
    await c.calls.startCall(LOW, "video");
    await flush();
    expect(entries(a, c)).toEqual(["Missed video call"]);
    expect(entries(c, a)).toEqual(["Missed video call"]);
    expect(a.calls.activeCall).toMatchObject({ peerId: HIGH, state: "active" });
  });

  it("is kept across a restart, in the data directory's preferences", async () => {
    const relay = new FakeRelay();
    const prefs = new MemoryPreferenceStore();
    const low = client(relay, LOW, prefs);
    const high = client(relay, HIGH);
    for (const c of [low, high]) await c.session.start();
    await flush(100);
    await high.calls.startCall(LOW, "audio");
    await flush();
    high.calls.endCall();
    await flush();
    low.session.teardown();

    const again = client(relay, LOW, new MemoryPreferenceStore(Object.fromEntries(prefs.values)));
    await again.session.start();
    expect(entries(again, high)).toEqual(["Missed audio call"]);
  });

  it("a peer that calls and hangs up in a loop leaves a bounded number of entries per window", async () => {
    const { low, high } = await pair();
    const ring = async () => {
      await high.calls.startCall(LOW, "audio");
      await flush();
      high.calls.endCall();
      await flush();
    };
    for (let i = 0; i < PEER_ENTRIES_PER_WINDOW + 5; i++) await ring();
    expect(entries(low, high)).toHaveLength(PEER_ENTRIES_PER_WINDOW);
    // The caller's own side records what it did.
    expect(entries(high, low)).toHaveLength(PEER_ENTRIES_PER_WINDOW + 5);
    await flush(PEER_ENTRY_WINDOW_MS);
    await ring();
    expect(entries(low, high)).toHaveLength(PEER_ENTRIES_PER_WINDOW + 1);
  });
});

describe("the ring of an incoming call", () => {
  it("sounds while the call rings, again every period, and stops when it is answered", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(low.calls.isRinging).toBe(true);
    expect(high.calls.isRinging).toBe(false);
    const perRing = low.audio.tones.length;
    expect(new Set(low.audio.tones)).toEqual(new Set(RING_TONES_HZ));
    await flush(RING_PERIOD_MS);
    expect(low.audio.tones).toHaveLength(2 * perRing);
    await low.calls.answerCall();
    await flush(100);
    expect(low.calls.isRinging).toBe(false);
    expect(low.audio.closed).toBe(1);
    await flush(3 * RING_PERIOD_MS);
    expect(low.audio.tones).toHaveLength(2 * perRing);
  });

  it.each([
    ["declined", (c: Client) => c.calls.declineCall()],
    ["given up by the caller", (_c: Client, caller: Client) => caller.calls.endCall()],
  ])("stops when %s", async (_what, end) => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(low.calls.isRinging).toBe(true);
    end(low, high);
    await flush();
    expect(low.calls.isRinging).toBe(false);
  });

  it("stays silent with sounds turned off, also when they are turned off while it rings", async () => {
    const { low, high } = await pair();
    low.prefs.set(PrefKey.Sounds, "false");
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(low.audio.tones).toEqual([]);
    low.prefs.set(PrefKey.Sounds, "true");
    await flush(RING_PERIOD_MS);
    const heard = low.audio.tones.length;
    expect(heard).toBeGreaterThan(0);
    low.prefs.set(PrefKey.Sounds, "false");
    await flush(RING_PERIOD_MS);
    expect(low.audio.tones).toHaveLength(heard);
  });
});

describe("mute seen by the peer", () => {
  it("the peer learns each change while active, and a mute from before the answer once it is answered", async () => {
    const { low, high } = await pair();
    await high.calls.startCall(LOW, "audio");
    await flush();
    high.calls.toggleMute();
    await flush();
    expect(callFrames(high, LOW).map((f) => f.type)).toEqual(["call-offer"]);
    await low.calls.answerCall();
    await flush(100);
    expect(low.calls.activeCall!.remoteIsMuted).toBe(true);
    high.calls.toggleMute();
    await flush();
    expect(low.calls.activeCall!.remoteIsMuted).toBe(false);
    low.calls.toggleMute();
    await flush();
    expect(high.calls.activeCall!.remoteIsMuted).toBe(true);
  });

  it("is heard only from the call's peer and only for an active call", async () => {
    const all = await network(LOW, HIGH, THIRD);
    const [a, b, c] = [at(all, 0), at(all, 1), at(all, 2)];
    await b.calls.startCall(LOW, "audio");
    await flush();
    a.calls.handleCallSignal(HIGH, { type: "call-mute", muted: true });
    expect(a.calls.activeCall!.remoteIsMuted).toBe(false);
    await a.calls.answerCall();
    await flush(100);
    c.calls.handleCallSignal(HIGH, { type: "call-mute", muted: true });
    a.calls.handleCallSignal(THIRD, { type: "call-mute", muted: true });
    expect(a.calls.activeCall!.remoteIsMuted).toBe(false);
    expect(c.calls.activeCall).toBeNull();
  });
});

describe("choosing the microphone and camera", () => {
  it("lists the devices, and a choice in a live call goes on the sender with replaceTrack, mute kept", async () => {
    const { low, high } = await pair();
    await connectCall(high, low, "video");
    const devices = await high.calls.devices();
    expect(devices.microphones.map((d) => d.deviceId)).toEqual(["mic-1", "mic-2"]);
    expect(devices.cameras.map((d) => d.deviceId)).toEqual(["cam-1", "cam-2"]);
    expect(devices.microphone).toBeNull();

    high.calls.toggleMute();
    const offers = pc(high, LOW).offers.length;
    await high.calls.chooseDevice("microphone", "mic-2");
    await high.calls.chooseDevice("camera", "cam-2");
    await flush(100);
    const senders = pc(high, LOW).senders;
    const onSenders = senders.map((s) => (s.track as { label?: string } | null)?.label);
    expect(onSenders).toEqual(expect.arrayContaining(["mic-2", "cam-2"]));
    expect(pc(high, LOW).offers).toHaveLength(offers);
    const call = high.calls.activeCall!;
    expect(call.localStream!.getTracks().map((t) => (t as { label?: string }).label)).toEqual(["mic-2", "cam-2"]);
    expect(call.localStream!.getAudioTracks().map((t) => t.enabled)).toEqual([false]);
    // The old microphone and camera are closed.
    expect(liveOf(high)).toEqual(["mic-2", "cam-2"]);
    expect((await high.calls.devices()).microphone).toBe("mic-2");
  });

  it("the next call captures from the chosen devices, and from the default ones when a chosen one is gone", async () => {
    const { low, high } = await pair();
    await high.calls.chooseDevice("microphone", "mic-2");
    expect(JSON.parse(high.prefs.get(CALL_DEVICES_PREF)!)).toEqual({ microphone: "mic-2" });
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(high.media.requests.at(-1)?.constraints).toEqual({ audio: { deviceId: { exact: "mic-2" } }, video: false });
    high.calls.endCall();
    await flush();

    high.media.refuse = "OverconstrainedError";
    await high.calls.startCall(LOW, "audio");
    await flush();
    expect(high.media.requests.at(-1)?.constraints).toEqual({ audio: true, video: false });
    expect(high.calls.activeCall?.localStream).not.toBeNull();
    void low;
  });
});
