import { flagEnabled } from "../alerts/alerts";
import { ChangeNotifier } from "../change-notifier";
import { PrefKey } from "../core/preferences";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import type { TimerHandle } from "../core/timers";
import type { PeerMessage } from "../messaging/envelope";
import type { PeerLink } from "../transport/peer-link";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { CallLog, type CallEntry, type CallOutcome } from "./call-log";
import { RingTone, pageAudio, type AudioContextLike } from "./ring-tone";
import {
  isPermissionRefusal,
  pageMedia,
  type CaptureConstraints,
  type MediaDeviceLike,
  type MediaPort,
  type SourceConstraint,
  type MediaStreamLike,
  type MediaTrackLike,
  type RtpSenderLike,
} from "./media";
import {
  CALL_FRAMES,
  callAnswerFrame,
  callEndFrame,
  callMuteFrame,
  callOfferFrame,
  screenShareFrame,
} from "./call-frames";

export type CallMediaType = "audio" | "video";

/**
 * - "ringing": placed and not yet accepted (outgoing: waiting for the peer;
 *   incoming: waiting for the user).
 * - "active": accepted; media flows once the link has renegotiated.
 */
export type CallPhase = "ringing" | "active";
export type CallDirection = "outgoing" | "incoming";

/** The one call there can be. Replaced as a whole on every change. */
export interface CallState {
  peerId: string;
  state: CallPhase;
  /** Becomes "video" when the camera is turned on during an audio call. */
  mediaType: CallMediaType;
  direction: CallDirection;
  localStream: MediaStreamLike | null;
  /** Every track the peer sends in this call, in one stream. */
  remoteStream: MediaStreamLike | null;
  startedAt: number | null;
  isMuted: boolean;
  isVideoOff: boolean;
  isScreenSharing: boolean;
  remoteIsScreenSharing: boolean;
  /** The peer said its microphone is muted. */
  remoteIsMuted: boolean;
}

/** The microphones and cameras there are, and the ones calls use (null: the system's default). */
export interface CallDevices {
  microphones: MediaDeviceLike[];
  cameras: MediaDeviceLike[];
  microphone: string | null;
  camera: string | null;
}

export type DeviceKind = "microphone" | "camera";

/** The devices chosen for calls: `{ microphone?, camera? }`. */
export const CALL_DEVICES_PREF = "tarnwick:call-devices";

export const CALL_MESSAGE_TYPES = ["call-offer", "call-answer", "call-end", "screen-share", "call-mute"] as const;

/** How long an error text stays shown. */
export const CALL_ERROR_MS = 5000;

export const CallText = {
  permissionDenied: "Microphone/camera permission denied",
  captureFailed: "Could not access microphone/camera",
  connectionFailed: "Call could not be connected",
  declined: "Call declined",
} as const;

interface CallSender {
  sender: RtpSenderLike;
  kind: string;
}

function newCall(peerId: string, direction: CallDirection, mediaType: CallMediaType): CallState {
  return {
    peerId,
    state: "ringing",
    mediaType,
    direction,
    localStream: null,
    remoteStream: null,
    startedAt: null,
    isMuted: false,
    isVideoOff: false,
    isScreenSharing: false,
    remoteIsScreenSharing: false,
    remoteIsMuted: false,
  };
}

/** A chosen device that is gone: the capture falls back to the default one. */
const isMissingDevice = (err: unknown) => {
  const name = (err as { name?: unknown } | null)?.name;
  return name === "OverconstrainedError" || name === "NotFoundError";
};

const asMediaType = (x: unknown): CallMediaType => (x === "video" ? "video" : "audio");

function stopAll(stream: MediaStreamLike): void {
  for (const track of stream.getTracks()) track.stop();
}

function captureErrorText(error: unknown): string {
  return isPermissionRefusal(error) ? CallText.permissionDenied : CallText.captureFailed;
}

/**
 * One-to-one audio and video calls with screen sharing, over the peer's open
 * link. Call control travels as four peer messages; media as tracks on the
 * link's peer connection.
 *
 * Every way a call ends goes through `resetCall()`, which stops every track
 * the call captured or received, so no camera or microphone stays open.
 * Operations wait for captures and renegotiations; each remembers the call's
 * `generation` and, when the call it started for is gone by then, releases
 * what it got and changes nothing.
 */
export class CallController implements SessionModule {
  readonly name = "calls";
  readonly changes = new ChangeNotifier();

  private call: CallState | null = null;
  private error: string | null = null;
  private errorTimer: TimerHandle | null = null;
  /** Changes whenever a call begins or ends. */
  private generation = 0;
  private senders: CallSender[] = [];
  /** The display capture's track while sharing. */
  private screen: MediaTrackLike | null = null;
  /** The camera track the screen took the place of; it comes back when sharing stops. */
  private savedCamera: MediaTrackLike | null = null;
  private answering = false;
  private cameraPending = false;
  private screenPending = false;
  private remoteWatch: Array<() => void> = [];
  private devicePending = false;
  private ctx!: SessionContext;
  private log!: Logger;
  private media!: MediaPort;
  private ring!: RingTone;
  /** What every call left in its conversation's timeline. */
  history!: CallLog;

  /**
   * `mediaPort` gives the capture service (the page's own by default), asked
   * for on first use; `audio` the sound output the ring is played on.
   */
  constructor(
    private readonly mediaPort: () => MediaPort = pageMedia,
    private readonly audio: () => AudioContextLike | null = pageAudio,
  ) {}

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    this.log = r.context.loggers.get("webrtc");
    const ctx = r.context;
    this.history = new CallLog(ctx.prefs, () => ctx.timers.now(), ctx.randomBytes);
    this.history.changes.subscribe(() => this.changes.notify());
    this.ring = new RingTone(ctx.timers, () => flagEnabled(ctx.prefs, PrefKey.Sounds), this.audio);
    for (const frame of CALL_FRAMES) r.handle(frame, (_ctx, from, message) => this.handleCallSignal(from, message));
    r.onLinkClose("calls", (peerId) => this.cleanupForPeer(peerId));
    r.keepsLink((peerId) => this.call?.peerId === peerId);
    r.onTeardown(() => this.dispose());
  }

  // ---- published state ---------------------------------------------------------

  get activeCall(): Readonly<CallState> | null {
    return this.call;
  }

  get callError(): string | null {
    return this.error;
  }

  /** The call entries of the conversation with `peerId`, oldest first. */
  entriesOf(peerId: string): readonly CallEntry[] {
    return this.history.entriesOf(peerId);
  }

  /** Whether an incoming call is ringing out loud now. */
  get isRinging(): boolean {
    return this.ring.ringing;
  }

  /** The shared screen's track while sharing. */
  get screenTrack(): MediaTrackLike | null {
    return this.screen;
  }

  // ---- operations ----------------------------------------------------------------

  /** Places a call; nothing happens while a call exists or when the peer's link is not open. */
  async startCall(peerId: string, mediaType: CallMediaType): Promise<void> {
    if (this.call || !this.openLink(peerId)) return;
    const kind = asMediaType(mediaType);
    this.clearError();
    const generation = this.begin(newCall(peerId, "outgoing", kind));
    let stream: MediaStreamLike;
    try {
      stream = await this.capture({ audio: true, video: kind === "video" });
    } catch (err) {
      if (generation !== this.generation) return;
      this.log.error("failed to start call:", err);
      this.resetCall();
      this.showError(captureErrorText(err));
      return;
    }
    const link = this.openLink(peerId);
    if (generation !== this.generation || !link) {
      stopAll(stream);
      if (generation === this.generation) this.resetCall();
      return;
    }
    this.attach(link, stream);
    this.update({ localStream: stream });
    this.send(peerId, callOfferFrame.encode({ mediaType: kind }));
    this.log.info(`started ${kind} call with ${short8(peerId)}`);
  }

  /** Accepts the ringing incoming call; the call keeps ringing while the caller's link is not open. */
  async answerCall(): Promise<void> {
    const call = this.call;
    if (!call || call.state !== "ringing" || call.direction !== "incoming" || this.answering) return;
    if (!this.openLink(call.peerId)) return;
    const generation = this.generation;
    this.answering = true;
    let stream: MediaStreamLike;
    try {
      stream = await this.capture({ audio: true, video: call.mediaType === "video" });
    } catch (err) {
      if (generation !== this.generation) return;
      this.log.error("failed to answer call:", err);
      this.send(call.peerId, callAnswerFrame.encode({ accepted: false }));
      this.resetCall();
      this.showError(captureErrorText(err));
      return;
    } finally {
      if (generation === this.generation) this.answering = false;
    }
    const link = this.openLink(call.peerId);
    if (generation !== this.generation || !link) {
      stopAll(stream);
      if (generation === this.generation) this.resetCall();
      return;
    }
    this.attach(link, stream);
    this.update({ state: "active", localStream: stream, startedAt: this.ctx.timers.now() });
    this.send(call.peerId, callAnswerFrame.encode({ accepted: true }));
    this.log.info(`answered ${call.mediaType} call from ${short8(call.peerId)}`);
  }

  /**
   * Declines a ringing call. A caller who gives up sends "call-end": the
   * callee applies answers only to calls it placed itself.
   */
  declineCall(): void {
    const call = this.call;
    if (!call || call.state !== "ringing") return;
    if (call.direction === "incoming") this.send(call.peerId, callAnswerFrame.encode({ accepted: false }));
    else this.send(call.peerId, callEndFrame.encode({}));
    this.resetCall(call.direction === "incoming" ? "declined" : undefined);
  }

  endCall(): void {
    const call = this.call;
    if (!call) return;
    this.send(call.peerId, callEndFrame.encode({}));
    this.resetCall();
  }

  toggleMute(): void {
    const call = this.call;
    if (!call?.localStream) return;
    const isMuted = !call.isMuted;
    for (const track of call.localStream.getAudioTracks()) track.enabled = !isMuted;
    this.update({ isMuted });
    if (call.state === "active") this.send(call.peerId, callMuteFrame.encode({ muted: isMuted }));
  }

  // ---- devices ---------------------------------------------------------------------

  /** The microphones and cameras the platform lists, with the ones chosen. */
  async devices(): Promise<CallDevices> {
    let listed: MediaDeviceLike[] = [];
    try {
      listed = (await this.mediaService().enumerateDevices?.()) ?? [];
    } catch (err) {
      this.log.warn("failed to list media devices:", err);
    }
    return {
      microphones: listed.filter((d) => d.kind === "audioinput"),
      cameras: listed.filter((d) => d.kind === "videoinput"),
      microphone: this.chosen("microphone"),
      camera: this.chosen("camera"),
    };
  }

  /**
   * Makes `deviceId` the microphone or camera of calls (kept for the next
   * ones) and, in a call that captures from that kind now, puts a capture
   * of it on the call's sender in place of the old one: no renegotiation,
   * the peer hears or sees the new device at once. A mute stays as it was.
   */
  async chooseDevice(kind: DeviceKind, deviceId: string): Promise<void> {
    const saved = this.savedDevices();
    if (deviceId === "") delete saved[kind];
    else saved[kind] = deviceId;
    this.ctx.prefs.set(CALL_DEVICES_PREF, JSON.stringify(saved));
    this.changes.notify();
    const call = this.call;
    const trackKind = kind === "microphone" ? "audio" : "video";
    const local = call?.localStream;
    if (!call || !local || this.devicePending) return;
    const old = local.getTracks().filter((t) => t.kind === trackKind && t.readyState === "live");
    if (old.length === 0) return;
    const generation = this.generation;
    this.devicePending = true;
    let stream: MediaStreamLike;
    try {
      stream = await this.capture(
        trackKind === "audio" ? { audio: true, video: false } : { audio: false, video: true },
      );
    } catch (err) {
      if (generation === this.generation) this.log.error(`failed to switch the ${kind}:`, err);
      return;
    } finally {
      if (generation === this.generation) this.devicePending = false;
    }
    const [track] = trackKind === "audio" ? stream.getAudioTracks() : stream.getVideoTracks();
    for (const other of stream.getTracks()) if (other !== track) other.stop();
    if (generation !== this.generation || !track || this.call?.localStream !== local) {
      track?.stop();
      return;
    }
    if (trackKind === "audio") track.enabled = !this.call.isMuted;
    const sender = this.senders.find((s) => s.kind === trackKind);
    // While the screen is shared the camera waits for its turn off the sender.
    const onSender = sender && !(trackKind === "video" && this.screen);
    try {
      if (onSender) await sender.sender.replaceTrack(track);
    } catch (err) {
      this.log.error(`failed to switch the ${kind}:`, err);
      track.stop();
      return;
    }
    if (generation !== this.generation) {
      track.stop();
      return;
    }
    for (const t of old) {
      t.stop();
      local.removeTrack(t);
    }
    local.addTrack(track);
    if (trackKind === "video" && this.screen) this.savedCamera = track;
    this.log.info(`switched the ${kind}`);
    // A new track in the same stream: a new state so the screens attach it again.
    this.update({ localStream: local });
  }

  /**
   * Turns the camera off (its capture stops, so the camera light goes off;
   * the sender stays, empty) or on again (one new capture, put on that
   * sender, or on a new one with a renegotiation when the call had none).
   */
  async toggleVideo(): Promise<void> {
    const call = this.call;
    if (!call?.localStream || !this.ctx.connMgr.get(call.peerId) || this.cameraPending) return;
    const cameraOn = !call.isVideoOff && call.localStream.getVideoTracks().some((t) => t.readyState === "live");
    if (cameraOn) {
      this.cameraOff(call.localStream);
      return;
    }
    const generation = this.generation;
    this.cameraPending = true;
    let stream: MediaStreamLike;
    try {
      stream = await this.capture({ audio: false, video: true });
    } catch (err) {
      if (generation === this.generation) {
        this.cameraPending = false;
        this.log.error("failed to re-enable video:", err);
      }
      return;
    }
    const [track] = stream.getVideoTracks();
    for (const other of stream.getTracks()) if (other !== track) other.stop();
    const link = this.call ? this.ctx.connMgr.get(this.call.peerId) : undefined;
    if (generation !== this.generation || !track || !link || !this.call?.localStream) {
      track?.stop();
      if (generation === this.generation) this.cameraPending = false;
      return;
    }
    this.cameraPending = false;
    const local = this.call.localStream;
    local.addTrack(track);
    if (this.screen) {
      // The screen keeps the video sender; the camera takes it back when sharing stops.
      this.savedCamera = track;
    } else {
      const video = this.senders.find((s) => s.kind === "video");
      if (video) {
        try {
          await video.sender.replaceTrack(track);
        } catch (err) {
          this.log.error("failed to re-enable video:", err);
        }
      } else {
        this.senders.push({ sender: link.addTrack(track, local) as RtpSenderLike, kind: "video" });
        void this.renegotiate(link, generation);
      }
    }
    if (generation !== this.generation) return;
    this.update({ isVideoOff: false, mediaType: "video" });
  }

  /** Starts sharing the screen in an active call, or stops it. */
  async toggleScreenShare(): Promise<void> {
    const call = this.call;
    if (!call || call.state !== "active" || !this.ctx.connMgr.get(call.peerId)) return;
    if (this.screen) {
      this.stopScreenShare();
      return;
    }
    if (this.screenPending) return;
    const generation = this.generation;
    this.screenPending = true;
    let display: MediaStreamLike;
    try {
      display = await this.mediaService().getDisplayMedia({ video: true, audio: false });
    } catch (err) {
      if (generation === this.generation) {
        this.screenPending = false;
        this.log.error("failed to start screen sharing:", err);
      }
      return;
    }
    const [track] = display.getVideoTracks();
    for (const other of display.getTracks()) if (other !== track) other.stop();
    const link = this.call ? this.ctx.connMgr.get(this.call.peerId) : undefined;
    if (generation !== this.generation || !track || !link || this.call?.state !== "active") {
      track?.stop();
      if (generation === this.generation) this.screenPending = false;
      return;
    }
    this.screenPending = false;
    this.screen = track;
    track.addEventListener("ended", this.onScreenEnded);
    const video = this.senders.find((s) => s.kind === "video");
    if (video) {
      this.savedCamera = video.sender.track;
      try {
        await video.sender.replaceTrack(track);
      } catch (err) {
        if (generation !== this.generation) return;
        this.log.error("failed to start screen sharing:", err);
        this.stopScreenShare(false);
        return;
      }
    } else {
      this.senders.push({ sender: link.addTrack(track, display) as RtpSenderLike, kind: "video" });
      void this.renegotiate(link, generation);
    }
    if (generation !== this.generation || this.screen !== track) return;
    this.send(this.call.peerId, screenShareFrame.encode({ sharing: true }));
    this.update({ isScreenSharing: true });
    this.log.info("started screen sharing");
  }

  // ---- offered to the session ------------------------------------------------------

  handleCallSignal(peerId: string, message: PeerMessage): void {
    const call = this.call;
    switch (message.type) {
      case "call-offer":
        if (call) {
          // One call at a time: the current one stays as it is.
          this.send(peerId, callAnswerFrame.encode({ accepted: false }));
          if (call.peerId !== peerId)
            this.history.add(
              {
                conversation: peerId,
                outcome: "missed",
                mediaType: asMediaType(message.mediaType),
                direction: "incoming",
              },
              true,
            );
          return;
        }
        this.begin(newCall(peerId, "incoming", asMediaType(message.mediaType)));
        this.log.info(`incoming ${asMediaType(message.mediaType)} call from ${short8(peerId)}`);
        return;
      case "call-answer": {
        if (!call || call.peerId !== peerId) return;
        // Only the call this side placed, once its offer went out, takes an
        // answer: anything else would let the peer open our microphone.
        if (call.direction !== "outgoing" || call.state !== "ringing" || !call.localStream) {
          this.log.warn(`ignored call-answer from ${short8(peerId)} for a call that is not ringing out`);
          return;
        }
        if (message.accepted !== true) {
          this.resetCall();
          this.showError(CallText.declined);
          return;
        }
        this.update({ state: "active", startedAt: this.ctx.timers.now() });
        // Muted while it rang: the peer is told as soon as it listens.
        if (call.isMuted) this.send(peerId, callMuteFrame.encode({ muted: true }));
        const link = this.ctx.connMgr.get(peerId);
        if (link) void this.renegotiate(link, this.generation);
        return;
      }
      case "call-end":
        if (call && call.peerId === peerId) this.resetCall();
        return;
      case "screen-share":
        if (call && call.peerId === peerId) this.update({ remoteIsScreenSharing: message.sharing === true });
        return;
      case "call-mute":
        if (
          call &&
          call.peerId === peerId &&
          call.state === "active" &&
          call.remoteIsMuted !== (message.muted === true)
        )
          this.update({ remoteIsMuted: message.muted === true });
        return;
    }
  }

  /** A media track arrived on the peer's link. */
  handleTrack(peerId: string, event: unknown): void {
    const call = this.call;
    if (!call || call.peerId !== peerId) return;
    const track = (event as { track?: MediaTrackLike } | null)?.track;
    if (!track || track.readyState === "ended") return;
    const current = call.remoteStream?.getTracks() ?? [];
    if (current.includes(track)) return;
    // One stream for all the peer sends: its screen arrives on a stream of its
    // own and must not take the place of its voice.
    const stream = this.mediaService().createStream([...current.filter((t) => t.readyState === "live"), track]);
    const changed = () => this.changes.notify();
    for (const type of ["mute", "unmute", "ended"] as const) {
      track.addEventListener(type, changed);
      this.remoteWatch.push(() => track.removeEventListener(type, changed));
    }
    this.update({ remoteStream: stream });
  }

  /** The peer's link closed. */
  cleanupForPeer(peerId: string): void {
    if (this.call?.peerId === peerId) this.resetCall();
  }

  // ---- internals -----------------------------------------------------------------------

  private mediaService(): MediaPort {
    this.media ??= this.mediaPort();
    return this.media;
  }

  /** Captures from the chosen devices, or the default ones when a chosen one is gone. */
  private async capture(wanted: { audio: boolean; video: boolean }): Promise<MediaStreamLike> {
    const source = (on: boolean, kind: DeviceKind): SourceConstraint => {
      const id = on ? this.chosen(kind) : null;
      return id === null ? on : { deviceId: { exact: id } };
    };
    const constraints: CaptureConstraints = {
      audio: source(wanted.audio, "microphone"),
      video: source(wanted.video, "camera"),
    };
    try {
      return await this.mediaService().getUserMedia(constraints);
    } catch (err) {
      if (!isMissingDevice(err) || (constraints.audio === wanted.audio && constraints.video === wanted.video))
        throw err;
      this.log.warn("a chosen device is missing; using the default one");
      return this.mediaService().getUserMedia(wanted);
    }
  }

  private savedDevices(): Partial<Record<DeviceKind, string>> {
    try {
      const parsed = JSON.parse(this.ctx.prefs.get(CALL_DEVICES_PREF) ?? "{}") as unknown;
      if (typeof parsed !== "object" || parsed === null) return {};
      const out: Partial<Record<DeviceKind, string>> = {};
      for (const kind of ["microphone", "camera"] as const) {
        const id = (parsed as Record<string, unknown>)[kind];
        if (typeof id === "string" && id !== "") out[kind] = id;
      }
      return out;
    } catch {
      return {};
    }
  }

  private chosen(kind: DeviceKind): string | null {
    return this.savedDevices()[kind] ?? null;
  }

  /** Rings while an incoming call waits for the user, and only then. */
  private syncRing(): void {
    const ringing = this.call?.state === "ringing" && this.call.direction === "incoming";
    if (ringing) this.ring.start();
    else this.ring.stop();
  }

  private openLink(peerId: string): PeerLink | undefined {
    const link = this.ctx.connMgr.get(peerId);
    return link?.isOpen ? link : undefined;
  }

  private send(peerId: string, text: string): void {
    this.ctx.sendTo(peerId, text);
  }

  private begin(call: CallState): number {
    this.generation += 1;
    this.call = call;
    this.syncRing();
    this.changes.notify();
    return this.generation;
  }

  private update(patch: Partial<CallState>): void {
    if (!this.call) return;
    this.call = { ...this.call, ...patch };
    this.syncRing();
    this.changes.notify();
  }

  private attach(link: PeerLink, stream: MediaStreamLike): void {
    for (const track of stream.getTracks()) {
      this.senders.push({ sender: link.addTrack(track, stream) as RtpSenderLike, kind: track.kind });
    }
  }

  private cameraOff(local: MediaStreamLike): void {
    for (const track of local.getVideoTracks()) {
      track.stop();
      local.removeTrack(track);
    }
    if (this.savedCamera) {
      this.savedCamera.stop();
      this.savedCamera = null;
    } else {
      const video = this.senders.find((s) => s.kind === "video");
      video?.sender
        .replaceTrack(null)
        .catch((err: unknown) => this.log.warn("failed to empty the camera sender:", err));
    }
    this.update({ isVideoOff: true });
  }

  private readonly onScreenEnded = () => {
    // The user stopped sharing through the system's own control.
    if (this.screen) this.stopScreenShare();
  };

  private stopScreenShare(tell = true): void {
    const track = this.screen;
    if (!track || !this.call) return;
    track.removeEventListener("ended", this.onScreenEnded);
    track.stop();
    this.screen = null;
    const video = this.senders.find((s) => s.kind === "video");
    const camera = this.savedCamera?.readyState === "live" ? this.savedCamera : null;
    video?.sender.replaceTrack(camera).catch((err: unknown) => this.log.warn("failed to restore the camera:", err));
    this.savedCamera = null;
    if (!tell) return;
    this.send(this.call.peerId, screenShareFrame.encode({ sharing: false }));
    this.update({ isScreenSharing: false });
    this.log.info("stopped screen sharing");
  }

  /**
   * Renegotiates the link for the call of `generation`. A call whose media
   * cannot be negotiated is ended, with the peer told and the user shown why.
   */
  private async renegotiate(link: PeerLink, generation: number): Promise<void> {
    try {
      await link.renegotiate();
    } catch (err) {
      if (generation !== this.generation || !this.call) return;
      this.log.error("call renegotiation failed:", err);
      this.send(this.call.peerId, callEndFrame.encode({}));
      this.resetCall();
      this.showError(CallText.connectionFailed);
    }
  }

  /**
   * Ends the current call locally: releases every device and sender; sends
   * nothing. Leaves the call's entry: its length when it was answered, else
   * "missed" (or "declined" by this user).
   */
  private resetCall(declined?: "declined"): void {
    const call = this.call;
    this.generation += 1;
    this.answering = this.cameraPending = this.screenPending = this.devicePending = false;
    if (call) this.record(call, declined);
    if (call?.localStream) stopAll(call.localStream);
    if (this.screen) {
      this.screen.removeEventListener("ended", this.onScreenEnded);
      this.screen.stop();
      this.screen = null;
    }
    this.savedCamera?.stop();
    this.savedCamera = null;
    const link = call ? this.ctx.connMgr.get(call.peerId) : undefined;
    for (const { sender } of this.senders) {
      sender.track?.stop();
      if (!link || link.destroyed) continue;
      try {
        link.removeTrack(sender);
      } catch (err) {
        this.log.warn("failed to remove a call track:", err);
      }
    }
    this.senders = [];
    for (const unwatch of this.remoteWatch.splice(0)) unwatch();
    // Nothing plays the peer's media any more; ending the received tracks frees their decoders.
    if (call?.remoteStream) stopAll(call.remoteStream);
    if (!call) return;
    this.call = null;
    this.syncRing();
    this.changes.notify();
  }

  private record(call: CallState, declined?: "declined"): void {
    // A call whose offer never went out (its capture failed or was given up) rang nowhere.
    if (call.direction === "outgoing" && call.state === "ringing" && !call.localStream) return;
    const answered = call.state === "active" && call.startedAt !== null;
    const outcome: CallOutcome = answered ? "completed" : (declined ?? "missed");
    const entry = {
      conversation: call.peerId,
      outcome,
      mediaType: call.mediaType,
      direction: call.direction,
      ...(answered ? { durationMs: Math.max(0, this.ctx.timers.now() - (call.startedAt ?? 0)) } : {}),
    };
    // An incoming call that rang and went unanswered is the peer's doing alone.
    this.history.add(entry, !answered && call.direction === "incoming");
  }

  /** Shows `text` for `CALL_ERROR_MS`; a newer text gets the whole time again. */
  private showError(text: string): void {
    this.clearErrorTimer();
    this.error = text;
    this.errorTimer = this.ctx.timers.setTimeout(() => {
      this.errorTimer = null;
      this.error = null;
      this.changes.notify();
    }, CALL_ERROR_MS);
    this.changes.notify();
  }

  private clearError(): void {
    this.clearErrorTimer();
    if (this.error === null) return;
    this.error = null;
    this.changes.notify();
  }

  private clearErrorTimer(): void {
    if (this.errorTimer !== null) this.ctx.timers.clearTimeout(this.errorTimer);
    this.errorTimer = null;
  }

  private dispose(): void {
    this.resetCall();
    this.ring.stop();
    this.clearErrorTimer();
    this.error = null;
  }
}
