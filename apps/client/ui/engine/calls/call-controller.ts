import { ChangeNotifier } from "../change-notifier";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import type { TimerHandle } from "../core/timers";
import type { PeerMessage } from "../messaging/envelope";
import type { PeerLink } from "../transport/peer-link";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import {
  isPermissionRefusal,
  pageMedia,
  type MediaPort,
  type MediaStreamLike,
  type MediaTrackLike,
  type RtpSenderLike,
} from "./media";
import { CALL_FRAMES, callAnswerFrame, callEndFrame, callOfferFrame, screenShareFrame } from "./call-frames";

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
}

export const CALL_MESSAGE_TYPES = ["call-offer", "call-answer", "call-end", "screen-share"] as const;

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
  };
}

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
  private ctx!: SessionContext;
  private log!: Logger;
  private media!: MediaPort;

  /** `mediaPort` gives the capture service (the page's own by default), asked for on first use. */
  constructor(private readonly mediaPort: () => MediaPort = pageMedia) {}

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    this.log = r.context.loggers.get("webrtc");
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
    this.resetCall();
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

  private async capture(constraints: { audio: boolean; video: boolean }): Promise<MediaStreamLike> {
    return this.mediaService().getUserMedia(constraints);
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
    this.changes.notify();
    return this.generation;
  }

  private update(patch: Partial<CallState>): void {
    if (!this.call) return;
    this.call = { ...this.call, ...patch };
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

  /** Ends the current call locally: releases every device and sender; sends nothing. */
  private resetCall(): void {
    const call = this.call;
    this.generation += 1;
    this.answering = this.cameraPending = this.screenPending = false;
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
    this.changes.notify();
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
    this.clearErrorTimer();
    this.error = null;
  }
}
