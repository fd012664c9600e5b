import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import type { TimerHandle, Timers } from "../core/timers";
import type { SignalingPayload } from "./signaling";

export const ICE_TIMEOUT_MS = 30_000;
export const MAX_ICE_RESTARTS = 2;
export const DATA_CHANNEL_LABEL = "data";
/** How long a renegotiation offer waits for its answer. */
export const RENEGOTIATION_TIMEOUT_MS = 15_000;
/** Offers one renegotiation makes when the peer's offers keep crossing it. */
export const MAX_RENEGOTIATION_OFFERS = 3;

export type DataChannelState = "connecting" | "open" | "closing" | "closed";

/** The parts of an RTCDataChannel a link uses. */
/** The largest data-channel message assumed until the transport says otherwise (see `maxMessageSize`). */
export const DEFAULT_MAX_MESSAGE_SIZE = 262_144;

export interface DataChannelLike {
  readonly label: string;
  readonly readyState: DataChannelState;
  readonly bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onbufferedamountlow: ((ev: unknown) => void) | null;
}

export interface IceCandidateLike {
  candidate: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
}

export interface SessionDescriptionLike {
  type: string;
  sdp?: string;
}

/** The parts of an RTCPeerConnection a link uses. */
export interface PeerConnectionLike {
  readonly iceConnectionState: string;
  /** "stable" when no offer is outstanding; stacks without it count as stable. */
  readonly signalingState?: string;
  readonly localDescription: SessionDescriptionLike | null;
  readonly remoteDescription?: SessionDescriptionLike | null;
  /** The SCTP transport once negotiated, with the largest message the remote end takes. */
  readonly sctp?: { readonly maxMessageSize?: number } | null;
  createDataChannel(label: string, init: { ordered: boolean }): DataChannelLike;
  createOffer(options?: { iceRestart?: boolean }): Promise<SessionDescriptionLike>;
  createAnswer(): Promise<SessionDescriptionLike>;
  setLocalDescription(description: SessionDescriptionLike): Promise<void>;
  setRemoteDescription(description: SessionDescriptionLike): Promise<void>;
  addIceCandidate(candidate: IceCandidateLike): Promise<void>;
  addTrack(track: unknown, ...streams: unknown[]): unknown;
  removeTrack(sender: unknown): void;
  /** Stacks without transceivers (test fakes) take tracks off with `removeTrack` only. */
  getTransceivers?(): Array<{ readonly sender: unknown; readonly mid: string | null; stop(): void }>;
  close(): void;
  onicecandidate: ((ev: { candidate: IceCandidateLike | null }) => void) | null;
  oniceconnectionstatechange: ((ev: unknown) => void) | null;
  ondatachannel: ((ev: { channel: DataChannelLike }) => void) | null;
  ontrack: ((ev: unknown) => void) | null;
  onnegotiationneeded: ((ev: unknown) => void) | null;
}

export type PeerConnectionConstructor = new (config?: { iceServers?: unknown[] }) => PeerConnectionLike;

export interface PeerLinkHandlers {
  onOpen?(): void | Promise<void>;
  onClose?(): void;
  onMessage?(data: unknown): void;
  onTrack?(event: unknown): void;
}

export type SendSignal = (payload: SignalingPayload) => void;

/** How an outstanding renegotiation offer ended. */
type OfferOutcome = "answered" | "yielded" | Error;

interface PendingOffer {
  /** The peer's offer crossed this one and this side answered it instead. */
  yielded: boolean;
  settle(outcome: OfferOutcome): void;
}

export interface PeerLinkDeps {
  RTCPeerConnection: PeerConnectionConstructor;
  timers: Timers;
  /** Area "webrtc". */
  log: Logger;
  /** The ICE servers this link is created with; empty means the platform default. */
  iceServers: readonly unknown[];
}

/**
 * One WebRTC connection to one remote peer with its single "data" channel.
 *
 * Every way a link ends goes through `close()`, which detaches all handlers
 * before closing anything, and sets `destroyed`: late events and resumed
 * async steps of a closed link check it and do nothing.
 */
export class PeerLink {
  readonly pc: PeerConnectionLike;
  /** The channel sends go to. */
  dataChannel: DataChannelLike | null = null;
  /** Every channel attached and not yet closed. */
  private channels: DataChannelLike[] = [];
  /** `onOpen` has been run for this link. */
  private reportedOpen = false;
  iceTimer: TimerHandle | null = null;
  iceRestartCount = 0;
  destroyed = false;
  /**
   * When offers cross, the polite side yields (takes the peer's offer, and
   * offers again afterwards) and the other ignores the peer's. The side that
   * made the link's first offer is the impolite one.
   */
  polite = true;
  /** Where the manager keeps this link: the remote peer's id, or a device link's key. */
  linkKey: string;
  /**
   * The one device of the remote identity this link is with, once known (from
   * its first offer or answer); null while unknown or from a peer that does
   * not name its device.
   */
  remoteDeviceId: string | null = null;
  private makingOffer = false;
  private ignoringOffer = false;
  /** This side made the link's first offer. */
  private offeredFirst = false;
  private pendingOffer: PendingOffer | null = null;
  /** Renegotiations run one after another. */
  private negotiations: Promise<unknown> = Promise.resolve();
  private drainWaiters: Array<(drained: boolean) => void> = [];

  constructor(
    readonly remotePeerId: string,
    readonly sendSignal: SendSignal,
    readonly handlers: PeerLinkHandlers,
    private readonly deps: PeerLinkDeps,
  ) {
    this.linkKey = remotePeerId;
    const config = deps.iceServers.length > 0 ? { iceServers: [...deps.iceServers] } : undefined;
    this.pc = new deps.RTCPeerConnection(config);
    const pc = this.pc;
    pc.onicecandidate = (ev) => {
      if (this.destroyed || !ev.candidate) return;
      this.sendSignal({
        type: "ice-candidate",
        candidate: ev.candidate.candidate,
        sdpMid: ev.candidate.sdpMid ?? null,
        sdpMLineIndex: ev.candidate.sdpMLineIndex ?? null,
      });
    };
    pc.oniceconnectionstatechange = () => {
      if (this.destroyed) return;
      this.onIceState(pc.iceConnectionState);
    };
    pc.ondatachannel = (ev) => {
      if (this.destroyed) return;
      this.setupDataChannel(ev.channel);
    };
    pc.ontrack = (ev) => {
      if (this.destroyed) return;
      this.handlers.onTrack?.(ev);
    };
  }

  private get tag(): string {
    return short8(this.remotePeerId);
  }

  get isOpen(): boolean {
    return this.dataChannel !== null && this.dataChannel.readyState === "open";
  }

  async createOffer(): Promise<void> {
    if (this.destroyed) return;
    this.polite = false;
    this.offeredFirst = true;
    const channel = this.pc.createDataChannel(DATA_CHANNEL_LABEL, { ordered: true });
    this.setupDataChannel(channel);
    const offer = await this.pc.createOffer();
    if (this.destroyed) return;
    await this.pc.setLocalDescription(offer);
    if (this.destroyed) return;
    this.sendSignal({ type: "offer", sdp: offer.sdp ?? "" });
    this.startIceTimer();
  }

  /** This side made the first offer and no answer has come yet: a peer's offer now crosses it. */
  get awaitingFirstAnswer(): boolean {
    return this.offeredFirst && !this.reportedOpen && !this.destroyed && (this.pc.remoteDescription ?? null) === null;
  }

  /**
   * This side's first offer wins over the peer's that crossed it: the peer
   * answers ours, and the candidates of its own offer have nowhere to go.
   */
  ignoreCrossingOffer(): void {
    this.ignoringOffer = true;
  }

  async handleSignal(payload: SignalingPayload): Promise<void> {
    if (this.destroyed) return;
    switch (payload.type) {
      case "offer": {
        const collision = this.makingOffer || (this.pc.signalingState ?? "stable") !== "stable";
        // Only an open link's offers are arbitrated: two devices of one
        // identity both make the first offer, and each must take the other's.
        this.ignoringOffer = collision && !this.polite && this.reportedOpen;
        if (this.ignoringOffer) {
          this.deps.log.debug(`ignored an offer from ${this.tag} that crossed ours`);
          return;
        }
        const yielding = collision ? this.pendingOffer : null;
        if (yielding) yielding.yielded = true;
        // Taking the peer's offer rolls back one of ours that is outstanding.
        await this.pc.setRemoteDescription({ type: "offer", sdp: payload.sdp });
        if (this.destroyed) return;
        const answer = await this.pc.createAnswer();
        if (this.destroyed) return;
        await this.pc.setLocalDescription(answer);
        if (this.destroyed) return;
        this.sendSignal({ type: "answer", sdp: answer.sdp ?? "" });
        this.startIceTimer();
        yielding?.settle("yielded");
        break;
      }
      case "answer": {
        const pending = this.pendingOffer;
        try {
          await this.pc.setRemoteDescription({ type: "answer", sdp: payload.sdp });
        } catch (err) {
          pending?.settle(err instanceof Error ? err : new Error(String(err)));
          throw err;
        }
        pending?.settle("answered");
        break;
      }
      case "ice-candidate":
        try {
          await this.pc.addIceCandidate({
            candidate: payload.candidate,
            sdpMid: payload.sdpMid,
            sdpMLineIndex: payload.sdpMLineIndex,
          });
        } catch (err) {
          // Candidates of an offer this side ignored have nowhere to go.
          if (!this.ignoringOffer) throw err;
        }
        break;
    }
  }

  /**
   * Frames waiting for the link's proof: after `closeGate()` and until
   * `openGate()`, nothing but the proof's own frames (`sendProofFrame`)
   * leaves this link. Null while the gate is open.
   */
  private gated: string[] | null = null;

  /** Holds back every later send until `openGate()` (the session does this before a link opens). */
  closeGate(): void {
    if (this.gated === null) this.gated = [];
  }

  /** Whether the link still holds back what it is given until its proof is done. */
  get isGated(): boolean {
    return this.gated !== null;
  }

  /** The proof is done: what was held goes out, in order, and later sends go straight through. */
  openGate(): void {
    const held = this.gated;
    this.gated = null;
    for (const text of held ?? []) this.sendNow(text);
  }

  /** A frame of the link proof itself, the only kind that passes the gate. */
  sendProofFrame(text: string): boolean {
    return this.sendNow(text);
  }

  /**
   * Hands the text to the open channel; false (logged) when there is none or
   * the channel refused it. Before the link's proof is done the text is held
   * (at most `MAX_GATED` of them) and goes out once it is.
   */
  send(text: string): boolean {
    if (this.gated !== null) {
      if (this.gated.length >= PeerLink.MAX_GATED) {
        this.deps.log.warn(`dropped a frame for ${this.tag} that has not proven itself yet`);
        return false;
      }
      this.gated.push(text);
      return true;
    }
    return this.sendNow(text);
  }

  static readonly MAX_GATED = 256;

  private sendNow(text: string): boolean {
    const channel = this.dataChannel;
    if (channel && channel.readyState === "open") {
      try {
        channel.send(text);
        return true;
      } catch (err) {
        this.deps.log.warn(`send threw for ${this.tag}:`, err);
        return false;
      }
    }
    this.deps.log.warn(`send failed to ${this.tag} — data channel state: ${channel ? channel.readyState : "null"}`);
    return false;
  }

  /**
   * The largest message the channel takes, in bytes: what the remote end
   * announced for the SCTP transport, or, until that is known, 262144, the
   * limit browsers announce by default (a larger message makes `send` throw).
   */
  get maxMessageSize(): number {
    const size = this.pc.sctp?.maxMessageSize;
    return typeof size === "number" && size > 0 ? size : DEFAULT_MAX_MESSAGE_SIZE;
  }

  /** Bytes queued on the data channel and not yet handed to the network. */
  get bufferedAmount(): number {
    return this.dataChannel?.bufferedAmount ?? 0;
  }

  /**
   * For bulk senders: resolves true once the channel's queue is at or below
   * `lowWaterMark` bytes, or false if the link closes first.
   */
  waitForBufferedAmountLow(lowWaterMark: number): Promise<boolean> {
    const channel = this.dataChannel;
    if (this.destroyed || !channel) return Promise.resolve(false);
    if (channel.bufferedAmount <= lowWaterMark) return Promise.resolve(true);
    channel.bufferedAmountLowThreshold = lowWaterMark;
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  addTrack(track: unknown, ...streams: unknown[]): unknown {
    return this.pc.addTrack(track, ...streams);
  }

  /**
   * Takes a track off for good. A negotiated transceiver is stopped, not only
   * emptied: the next offer rejects its m-section and a later track takes that
   * place again (an emptied one stays in every offer, and a link that carries
   * many calls grew its offers past what a relay forwards); stopping also ends
   * the track received on it. One never negotiated is only emptied: the next
   * addTrack of its kind reuses it, while a stopped one would still take the
   * place of a new track in the peer's next offer and leave that track unsent.
   */
  removeTrack(sender: unknown): void {
    const transceiver = this.pc.getTransceivers?.().find((t) => t.sender === sender);
    if (transceiver && transceiver.mid !== null) transceiver.stop();
    else this.pc.removeTrack(sender);
  }

  /**
   * Offers the connection's current tracks and resolves once the peer's
   * answer is applied. When the peer's offer crosses ours, one side yields
   * (see `polite`) and the yielding side offers again after answering.
   * Rejects when no answer comes within `RENEGOTIATION_TIMEOUT_MS`, when the
   * answer cannot be applied, or when the link closes first.
   */
  renegotiate(): Promise<void> {
    const run = this.negotiations.then(() => this.offerUntilAnswered());
    this.negotiations = run.catch(() => {});
    return run;
  }

  private async offerUntilAnswered(): Promise<void> {
    for (let attempt = 1; ; attempt++) {
      if (this.destroyed) throw new Error("the link closed");
      const outcome = await this.offerOnce();
      if (outcome === "answered") return;
      if (outcome instanceof Error) throw outcome;
      if (attempt >= MAX_RENEGOTIATION_OFFERS) throw new Error("offers kept crossing");
    }
  }

  private offerOnce(): Promise<OfferOutcome> {
    return new Promise<OfferOutcome>((resolve) => {
      let timer: TimerHandle | null = null;
      const pending: PendingOffer = {
        yielded: false,
        settle: (outcome) => {
          if (this.pendingOffer !== pending) return;
          this.pendingOffer = null;
          if (timer !== null) this.deps.timers.clearTimeout(timer);
          resolve(outcome);
        },
      };
      this.pendingOffer = pending;
      timer = this.deps.timers.setTimeout(
        () => pending.settle(new Error(`no answer to the renegotiation offer within ${RENEGOTIATION_TIMEOUT_MS} ms`)),
        RENEGOTIATION_TIMEOUT_MS,
      );
      void (async () => {
        this.makingOffer = true;
        try {
          const offer = await this.pc.createOffer();
          if (this.destroyed || pending.yielded) return;
          await this.pc.setLocalDescription(offer);
          if (this.destroyed || pending.yielded) return;
          this.sendSignal({ type: "offer", sdp: offer.sdp ?? "" });
        } catch (err) {
          // An offer that lost to the peer's is settled by the answer to theirs.
          if (!pending.yielded) pending.settle(err instanceof Error ? err : new Error(String(err)));
        } finally {
          this.makingOffer = false;
        }
      })();
    });
  }

  /** Ends the link without reporting it: `onClose` does not run. */
  close(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.clearIceTimer();
    for (const channel of this.channels) {
      detachChannel(channel);
      channel.close();
    }
    this.channels = [];
    this.pendingOffer?.settle(new Error("the link closed"));
    const pc = this.pc;
    pc.onicecandidate = null;
    pc.ontrack = null;
    pc.ondatachannel = null;
    pc.oniceconnectionstatechange = null;
    pc.onnegotiationneeded = null;
    pc.close();
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const resolve of waiters) resolve(false);
  }

  async attemptIceRestart(): Promise<void> {
    if (this.destroyed) return;
    this.iceRestartCount += 1;
    this.deps.log.info(`ICE restart attempt ${this.iceRestartCount}/${MAX_ICE_RESTARTS} for ${this.tag}`);
    try {
      const offer = await this.pc.createOffer({ iceRestart: true });
      if (this.destroyed) return;
      await this.pc.setLocalDescription(offer);
      if (this.destroyed) return;
      this.sendSignal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? "" });
      this.startIceTimer();
    } catch (err) {
      if (this.destroyed) return;
      this.deps.log.warn(`ICE restart failed for ${this.tag}:`, err);
      this.closeAndReport();
    }
  }

  startIceTimer(): void {
    this.clearIceTimer();
    this.iceTimer = this.deps.timers.setTimeout(() => {
      this.iceTimer = null;
      if (this.destroyed || this.isOpen) return;
      this.deps.log.warn(`ICE timeout for ${this.tag} — closing`);
      this.closeAndReport();
    }, ICE_TIMEOUT_MS);
  }

  clearIceTimer(): void {
    if (this.iceTimer !== null) this.deps.timers.clearTimeout(this.iceTimer);
    this.iceTimer = null;
  }

  /**
   * Attaches a data channel. A link normally has one; crossed offers (two
   * devices of one identity both offering) give it a second. Every attached
   * channel delivers messages, sends go to the first channel that opened, and
   * `onOpen` runs once per link however many channels open. The link ends
   * when its last open channel closes.
   */
  setupDataChannel(channel: DataChannelLike): void {
    if (this.destroyed) return;
    this.channels.push(channel);
    if (!this.reportedOpen) this.dataChannel = channel;
    channel.onopen = () => {
      if (this.destroyed) return;
      this.clearIceTimer();
      if (this.reportedOpen) {
        if (!this.isOpen) this.dataChannel = channel;
        return;
      }
      this.reportedOpen = true;
      this.dataChannel = channel;
      Promise.resolve()
        .then(() => this.handlers.onOpen?.())
        .catch((err) => this.deps.log.error("onOpen error:", err));
    };
    // A closed channel ends the link unless another one of it is still open:
    // the connection is released here rather than left running with nobody
    // listening to it.
    channel.onclose = () => {
      if (this.destroyed) return;
      detachChannel(channel);
      this.channels = this.channels.filter((c) => c !== channel);
      const other = this.channels.find((c) => c.readyState === "open");
      if (other) {
        if (this.dataChannel === channel) this.dataChannel = other;
        return;
      }
      this.closeAndReport();
    };
    channel.onmessage = (ev) => {
      if (this.destroyed) return;
      this.handlers.onMessage?.(ev.data);
    };
    channel.onbufferedamountlow = () => {
      if (this.destroyed || channel !== this.dataChannel) return;
      const waiters = this.drainWaiters;
      this.drainWaiters = [];
      for (const resolve of waiters) resolve(true);
    };
  }

  private onIceState(state: string): void {
    switch (state) {
      case "connected":
      case "completed":
        this.clearIceTimer();
        this.iceRestartCount = 0;
        break;
      case "disconnected":
        void this.attemptIceRestart();
        break;
      case "failed":
        if (this.iceRestartCount < MAX_ICE_RESTARTS) {
          void this.attemptIceRestart();
        } else {
          this.deps.log.warn(`ICE restart exhausted for ${this.tag} — closing`);
          this.closeAndReport();
        }
        break;
    }
  }

  /** The failure path: tear down, then tell the owner once. */
  private closeAndReport(): void {
    if (this.destroyed) return;
    this.close();
    this.handlers.onClose?.();
  }
}

function detachChannel(channel: DataChannelLike): void {
  channel.onopen = null;
  channel.onclose = null;
  channel.onmessage = null;
  channel.onbufferedamountlow = null;
}

/** Keeps at most one link per remote peer. */
export class PeerLinkManager {
  readonly connections = new Map<string, PeerLink>();
  private iceServers: readonly unknown[] = [];

  constructor(
    readonly onConnectionsChanged: () => void,
    private readonly deps: Omit<PeerLinkDeps, "iceServers">,
  ) {}

  /** Replaces the ICE server list used by links created from now on. */
  setIceServers(list: readonly unknown[]): void {
    this.iceServers = [...list];
    this.deps.log.info(`ICE servers updated: ${list.length} server(s)`);
  }

  getIceServers(): readonly unknown[] {
    return this.iceServers;
  }

  /**
   * The link kept under `key`: the peer's id, or a device link's own key when
   * several devices share the peer's id (see `deviceLinkKey`).
   */
  getOrCreate(peerId: string, sendSignal: SendSignal, handlers: PeerLinkHandlers, key: string = peerId): PeerLink {
    const existing = this.connections.get(key);
    if (existing) return existing;
    const link = new PeerLink(peerId, sendSignal, handlers, { ...this.deps, iceServers: this.iceServers });
    link.linkKey = key;
    this.connections.set(key, link);
    return link;
  }

  get(peerId: string): PeerLink | undefined {
    return this.connections.get(peerId);
  }

  delete(peerId: string): void {
    this.connections.delete(peerId);
  }

  closeAndRemove(peerId: string): void {
    const link = this.connections.get(peerId);
    if (!link) return;
    link.close();
    this.connections.delete(peerId);
  }

  closeAll(): void {
    for (const link of this.connections.values()) link.close();
    this.connections.clear();
  }

  getConnectedPeerIds(): Set<string> {
    const ids = new Set<string>();
    for (const [peerId, link] of this.connections) if (link.isOpen) ids.add(peerId);
    return ids;
  }

  notifyConnectionsChanged(): void {
    this.onConnectionsChanged();
  }

  values(): IterableIterator<PeerLink> {
    return this.connections.values();
  }

  sendTo(peerId: string, text: string): boolean {
    const link = this.connections.get(peerId);
    if (!link || !link.isOpen) return false;
    return link.send(text);
  }
}
