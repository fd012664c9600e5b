import type {
  DataChannelLike,
  DataChannelState,
  IceCandidateLike,
  PeerConnectionLike,
  SessionDescriptionLike,
} from "../transport/peer-link";

/**
 * An in-process stand-in for RTCPeerConnection. Two instances that exchange
 * offer and answer (in either order through any signalling path) connect:
 * ICE goes "connected", channels created by one side appear on the other
 * through `ondatachannel`, and both ends open. Connection events arrive on
 * microtasks, ICE candidates on a timer task.
 */
export class FakePeerConnection implements PeerConnectionLike {
  static registry = new Map<string, FakePeerConnection>();
  static instances: FakePeerConnection[] = [];
  static nextId = 1;
  /** Makes the next n calls of createOffer, on any instance, reject. */
  static failNextOffers = 0;
  static reset() {
    FakePeerConnection.failNextOffers = 0;
    FakePeerConnection.registry.clear();
    FakePeerConnection.instances = [];
    FakePeerConnection.nextId = 1;
  }

  readonly id = `pc${FakePeerConnection.nextId++}`;
  /** Each connection has a certificate of its own, as a browser's does: its fingerprint is in every description. */
  get fingerprintLine(): string {
    const digits = [...this.id].map((c) => c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
    return `a=fingerprint:sha-256 ${digits.join(":")}`;
  }
  iceConnectionState = "new";
  signalingState = "stable";
  /** Senders of added tracks, removed ones included (with no track). */
  readonly senders: FakeSender[] = [];
  /** Remote tracks this side has announced through `ontrack`, by the sender they mirror. */
  private readonly announced = new Map<FakeSender, FakeRemoteTrack>();
  localDescription: SessionDescriptionLike | null = null;
  remoteDescription: SessionDescriptionLike | null = null;
  readonly channels: FakeDataChannel[] = [];
  readonly candidates: IceCandidateLike[] = [];
  readonly offers: Array<{ iceRestart?: boolean }> = [];
  partner: FakePeerConnection | null = null;
  connected = false;
  closed = false;
  /** Makes the next createOffer reject. */
  failCreateOffer: Error | null = null;

  onicecandidate: ((ev: { candidate: IceCandidateLike | null }) => void) | null = null;
  oniceconnectionstatechange: ((ev: unknown) => void) | null = null;
  ondatachannel: ((ev: { channel: DataChannelLike }) => void) | null = null;
  ontrack: ((ev: unknown) => void) | null = null;
  onnegotiationneeded: ((ev: unknown) => void) | null = null;

  constructor(readonly config?: { iceServers?: unknown[] }) {
    FakePeerConnection.registry.set(this.id, this);
    FakePeerConnection.instances.push(this);
  }

  createDataChannel(label: string, init: { ordered: boolean }): DataChannelLike {
    const channel = new FakeDataChannel(label, init.ordered);
    this.channels.push(channel);
    return channel;
  }

  async createOffer(options?: { iceRestart?: boolean }): Promise<SessionDescriptionLike> {
    if (FakePeerConnection.failNextOffers > 0) {
      FakePeerConnection.failNextOffers -= 1;
      throw new Error("OperationError: createOffer failed");
    }
    if (this.failCreateOffer) {
      const err = this.failCreateOffer;
      this.failCreateOffer = null;
      throw err;
    }
    this.offers.push(options ?? {});
    return { type: "offer", sdp: `${this.id}:offer:${this.offers.length}\r\n${this.fingerprintLine}` };
  }

  async createAnswer(): Promise<SessionDescriptionLike> {
    if (this.remoteDescription?.type !== "offer") throw new Error("InvalidStateError: no remote offer");
    return { type: "answer", sdp: `${this.id}:answer\r\n${this.fingerprintLine}` };
  }

  async setLocalDescription(description: SessionDescriptionLike): Promise<void> {
    if (description.type === "offer" && this.signalingState === "have-remote-offer") {
      throw new Error("InvalidStateError: an offer while a remote offer is pending");
    }
    this.signalingState = description.type === "offer" ? "have-local-offer" : "stable";
    this.localDescription = description;
    // Gathering reports candidates in later tasks, after the description's
    // own promise has settled, as browsers do.
    setTimeout(() => {
      if (this.closed) return;
      this.onicecandidate?.({
        candidate: { candidate: `candidate:${this.id} 1 udp 1 127.0.0.1 9 typ host`, sdpMid: "0", sdpMLineIndex: 0 },
      });
      this.onicecandidate?.({ candidate: null });
    }, 0);
    this.tryConnect();
  }

  async setRemoteDescription(description: SessionDescriptionLike): Promise<void> {
    if (description.type === "answer" && this.signalingState !== "have-local-offer") {
      throw new Error("InvalidStateError: an answer without an offer of ours");
    }
    // A remote offer while ours is outstanding rolls ours back, as browsers do.
    this.signalingState = description.type === "offer" ? "have-remote-offer" : "stable";
    this.remoteDescription = description;
    const partnerId = (description.sdp ?? "").split(":")[0];
    this.partner = FakePeerConnection.registry.get(partnerId) ?? null;
    this.tryConnect();
    this.announceRemoteTracks();
  }

  /** Each partner track this side has not seen arrives through `ontrack`, once negotiated. */
  private announceRemoteTracks(): void {
    const partner = this.partner;
    if (!partner || partner.partner !== this) return;
    for (const [self, other] of [
      [this, partner],
      [partner, this],
    ] as const) {
      for (const sender of other.senders) {
        if (!sender.track || self.announced.has(sender)) continue;
        const track = new FakeRemoteTrack(sender.track.kind);
        self.announced.set(sender, track);
        const streams = sender.streams.map(() => new FakeRemoteStream([track]));
        queueMicrotask(() => {
          if (!self.closed) self.ontrack?.({ track, streams });
        });
      }
    }
  }

  async addIceCandidate(candidate: IceCandidateLike): Promise<void> {
    if (!this.remoteDescription) throw new Error("InvalidStateError: no remote description");
    this.candidates.push(candidate);
  }

  addTrack(track: unknown, ...streams: unknown[]): unknown {
    if (this.closed) throw new Error("InvalidStateError: closed");
    const sender = new FakeSender(track as { kind: string }, streams);
    this.senders.push(sender);
    return sender;
  }

  removeTrack(sender: unknown): void {
    if (this.closed) throw new Error("InvalidStateError: closed");
    (sender as FakeSender).track = null;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.iceConnectionState = "closed";
    this.signalingState = "closed";
    for (const channel of this.channels) channel.close();
  }

  /** Drives the ICE state as the network would. */
  setIceState(state: string): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.({});
  }

  private ready(): boolean {
    return !this.closed && this.localDescription !== null && this.remoteDescription !== null;
  }

  private tryConnect() {
    const other = this.partner;
    if (this.connected || !other || other.partner !== this || !this.ready() || !other.ready()) return;
    this.connected = other.connected = true;
    queueMicrotask(() => {
      for (const [from, to] of [
        [this, other],
        [other, this],
      ] as const) {
        if (from.closed || to.closed) continue;
        to.setIceState("connected");
        for (const channel of from.channels) {
          if (channel.remote) continue;
          const mirror = new FakeDataChannel(channel.label, channel.ordered);
          to.channels.push(mirror);
          channel.remote = mirror;
          mirror.remote = channel;
          to.ondatachannel?.({ channel: mirror });
          channel.markOpen();
          mirror.markOpen();
        }
      }
    });
  }
}

export class FakeDataChannel implements DataChannelLike {
  readyState: DataChannelState = "connecting";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  remote: FakeDataChannel | null = null;
  readonly sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onbufferedamountlow: ((ev: unknown) => void) | null = null;

  constructor(
    readonly label: string,
    readonly ordered: boolean,
  ) {}

  /** As browsers announce by default: a larger message makes `send` throw. */
  static maxMessageSize = 262_144;

  send(data: string): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    if (new TextEncoder().encode(data).length > FakeDataChannel.maxMessageSize) {
      throw new TypeError("OperationError: message too large");
    }
    this.sent.push(data);
    const remote = this.remote;
    queueMicrotask(() => {
      if (remote && remote.readyState === "open") remote.onmessage?.({ data });
    });
  }

  close(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    queueMicrotask(() => this.onclose?.({}));
    this.remote?.close();
  }

  markOpen(): void {
    if (this.readyState !== "connecting") return;
    this.readyState = "open";
    this.onopen?.({});
  }

  /** The network took everything queued. */
  drain(): void {
    this.bufferedAmount = 0;
    this.onbufferedamountlow?.({});
  }
}

/** What `addTrack` answers: the track it sends, replaceable. */
export class FakeSender {
  readonly replaced: unknown[] = [];
  constructor(
    public track: { kind: string } | null,
    readonly streams: unknown[],
  ) {}

  async replaceTrack(track: { kind: string } | null): Promise<void> {
    this.replaced.push(track);
    this.track = track;
  }
}

/** The receiving end of a partner's track. */
export class FakeRemoteTrack {
  static next = 1;
  readonly id = `remote${FakeRemoteTrack.next++}`;
  enabled = true;
  muted = false;
  readyState: "live" | "ended" = "live";
  constructor(readonly kind: string) {}
  stop(): void {
    this.readyState = "ended";
  }
  addEventListener(): void {}
  removeEventListener(): void {}
}

export class FakeRemoteStream {
  constructor(readonly tracks: FakeRemoteTrack[]) {}
}
