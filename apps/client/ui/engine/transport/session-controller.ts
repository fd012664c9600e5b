import { ChangeNotifier } from "../change-notifier";
import { Command, signRelayChallenge, type CommandBridge, type IdentityInfo, type KnownKeyRow } from "../core/bridge";
import { short8 } from "../core/format";
import type { Logger, LoggerFactory } from "../core/logger";
import type { Metrics } from "../core/metrics";
import type { PreferenceStore } from "../core/preferences";
import type { Timers } from "../core/timers";
import { wire, type PeerMessage } from "../messaging/envelope";
import type {
  FileTransferPort,
  HandlerContext,
  PeerMessageDispatcher,
  SendContext,
  TypingPort,
} from "../messaging/dispatch";
import { cachedGeo, getDeviceId, locateDevice, type FetchLike, type GeolocationLike } from "./location";
import { PeerLinkManager, type PeerConnectionConstructor, type PeerLink } from "./peer-link";
import { RelayClient, type RelayHandlers, type WebSocketConstructor } from "./relay-client";
import type { NetworkTopology, PeerSummary } from "./relay-protocol";
import type { ServerDirectory } from "./server-directory";
import {
  LINK_CLOSE_STEPS,
  LINK_OPEN_STEPS,
  LOAD_STEPS,
  OrderedSteps,
  STARTUP_STEPS,
  type LinkCloseStep,
  type LinkOpenStep,
  type LoadStep,
  type StartupStep,
} from "./session-steps";
import type { RandomBytes } from "../core/random";

/**
 * The session's life.
 * - Idle: constructed, `start()` not called.
 * - Loading: start-up chain running; stays here for good when no identity is unlocked.
 * - Running: the relay client exists and connects.
 * - Ended: torn down; final.
 */
export enum SessionPhase {
  Idle = "idle",
  Loading = "loading",
  Running = "running",
  Ended = "ended",
}

/** Everything the controller needs from the platform and the rest of the engine. */
export interface SessionDeps {
  bridge: CommandBridge;
  prefs: PreferenceStore;
  loggers: LoggerFactory;
  metrics: Metrics;
  timers: Timers;
  /** Uniform in [0, 1), for reconnect jitter. */
  random: () => number;
  randomBytes: RandomBytes;
  WebSocket: WebSocketConstructor;
  RTCPeerConnection: PeerConnectionConstructor;
  fetch: FetchLike;
  geolocation: GeolocationLike | null;
  directory: ServerDirectory;
  dispatcher: PeerMessageDispatcher;
  ipGeoEndpoint?: string;
}

/** Values published to the screens. */
export interface SessionState {
  phase: SessionPhase;
  connected: boolean;
  reconnectAttempt: number;
  connectedServerUrl: string | null;
  hopping: boolean;
  peers: PeerSummary[];
  identity: IdentityInfo | null;
  connectedPeerIds: ReadonlySet<string>;
  typingPeerIds: ReadonlySet<string>;
  topology: NetworkTopology | null;
  peerVersions: ReadonlyMap<string, string>;
  keyWarnings: ReadonlyMap<string, { oldKey: string; newKey: string }>;
  peerKeyVersion: number;
}

export type StopFn = () => void;
export type LoadStepFn = (session: SessionController) => Promise<void> | void;
export type StartupStepFn = (session: SessionController) => StopFn | void;
/** A link-open step; it sends on `link` (texts made with `wire`). */
export type LinkOpenStepFn = (session: SessionController, peerId: string, link: PeerLink) => Promise<void> | void;
export type LinkCloseStepFn = (session: SessionController, peerId: string) => void;

/** Where the call controller plugs into the session. */
export interface CallPort {
  handleCallSignal(peerId: string, message: PeerMessage): void;
  handleTrack(peerId: string, event: unknown): void;
}

/** Runs the client engine for one unlocked identity. */
export class SessionController {
  readonly changes = new ChangeNotifier();
  readonly connMgr: PeerLinkManager;

  /** Extension points, filled by the modules that own each step. */
  readonly startupSteps = new OrderedSteps<StartupStep, StartupStepFn>(STARTUP_STEPS);
  readonly loadSteps = new OrderedSteps<LoadStep, LoadStepFn>(LOAD_STEPS);
  readonly linkOpenSteps = new OrderedSteps<LinkOpenStep, LinkOpenStepFn>(LINK_OPEN_STEPS);
  readonly linkCloseSteps = new OrderedSteps<LinkCloseStep, LinkCloseStepFn>(LINK_CLOSE_STEPS);
  /** Receives the pinned-key rows loaded at start (conversation cache's display names). */
  rememberDisplayNames: ((rows: KnownKeyRow[]) => void) | null = null;

  fileMgr: FileTransferPort | null = null;
  typingMgr: TypingPort | null = null;
  calls: CallPort | null = null;

  relay: RelayClient | null = null;
  localX25519: string | null = null;
  readonly peerX25519Ref = new Map<string, string>();
  readonly crSyncMap = new Map<string, unknown>();
  localSiteId: string | null = null;
  readonly requestsSent = new Set<string>();

  private stateValue: SessionState = {
    phase: SessionPhase.Idle,
    connected: false,
    reconnectAttempt: 0,
    connectedServerUrl: null,
    hopping: false,
    peers: [],
    identity: null,
    connectedPeerIds: new Set(),
    typingPeerIds: new Set(),
    topology: null,
    peerVersions: new Map(),
    keyWarnings: new Map(),
    peerKeyVersion: 0,
  };
  private ended = false;
  private readonly stops: StopFn[] = [];
  private readonly log: { webrtc: Logger; auth: Logger; crypto: Logger; cr: Logger; app: Logger };

  constructor(readonly deps: SessionDeps) {
    const l = deps.loggers;
    this.log = {
      webrtc: l.get("webrtc"),
      auth: l.get("auth"),
      crypto: l.get("crypto"),
      cr: l.get("cr-sync"),
      app: l.get("app"),
    };
    this.connMgr = new PeerLinkManager(() => this.update({ connectedPeerIds: this.connMgr.getConnectedPeerIds() }), {
      RTCPeerConnection: deps.RTCPeerConnection,
      timers: deps.timers,
      log: this.log.webrtc,
    });
    this.linkOpenSteps.set("knownServers", (_s, _peerId, link) => {
      const urls = this.deps.directory.listServers();
      if (urls.length > 0) link.send(wire({ type: "known-servers", urls }));
    });
    this.linkCloseSteps.set("peerVersions", (_s, peerId) => this.dropPeerVersion(peerId));
    this.stops.push(
      deps.dispatcher.register("known-servers", (_ctx, _from, m) => this.deps.directory.receiveKnownServers(m.urls)),
    );
  }

  get state(): Readonly<SessionState> {
    return this.stateValue;
  }

  get isEnded(): boolean {
    return this.ended;
  }

  /** The start-up chain. Resolves when the relay client is started or start-up stopped. */
  async start(): Promise<void> {
    if (this.stateValue.phase !== SessionPhase.Idle) return;
    const { bridge } = this.deps;
    this.update({ phase: SessionPhase.Loading });
    for (const [, step] of this.startupSteps.filled()) {
      const stop = step(this);
      if (stop) this.stops.push(stop);
    }
    for (const [name, step] of this.loadSteps.filled()) {
      try {
        await step(this);
      } catch (err) {
        this.log.app.debug(`load step ${name} failed:`, err);
      }
    }

    let identity: IdentityInfo | null;
    try {
      identity = (await bridge.call(Command.GetIdentityInfo)) as IdentityInfo | null;
    } catch (err) {
      this.log.app.warn("failed to load identity:", err);
      return;
    }
    if (this.ended || !identity) return;
    this.update({ identity });

    try {
      const key = await bridge.call(Command.GetX25519PublicKey);
      if (typeof key === "string" && key.length > 0) {
        this.localX25519 = key;
        this.peerX25519Ref.set(identity.public_key, key);
        this.log.crypto.info("X25519 public key:", short8(key));
      }
    } catch (err) {
      this.log.crypto.warn("failed to derive X25519 key", err);
    }

    try {
      const rows = (await bridge.call(Command.GetAllKnownKeys)) as KnownKeyRow[];
      for (const row of rows) {
        if (!this.peerX25519Ref.has(row.peerId)) this.peerX25519Ref.set(row.peerId, row.x25519Public);
      }
      this.rememberDisplayNames?.(rows);
      if (rows.length > 0) {
        this.update({ peerKeyVersion: this.stateValue.peerKeyVersion + 1 });
        this.log.crypto.info(`loaded ${rows.length} known peer keys`);
      }
    } catch (err) {
      this.log.crypto.warn("failed to load known keys", err);
    }

    try {
      const siteId = await bridge.call(Command.GetSiteId);
      if (typeof siteId === "string" && siteId.length > 0) {
        this.localSiteId = siteId;
        this.log.cr.info("local site ID:", short8(siteId));
      }
    } catch (err) {
      this.log.cr.warn("failed to generate site ID", err);
    }

    if (this.ended) return;
    const { prefs, timers, random, randomBytes, directory, loggers } = this.deps;
    const relay = new RelayClient(
      identity.public_key,
      identity.display_name ?? "",
      this.relayHandlers(),
      cachedGeo(prefs, timers.now()),
      {
        servers: directory,
        WebSocket: this.deps.WebSocket,
        timers,
        random,
        deviceId: () => getDeviceId(prefs, randomBytes),
        log: loggers.get("discovery"),
      },
    );
    this.relay = relay;
    this.update({ phase: SessionPhase.Running });
    relay.connect();

    void locateDevice({
      geolocation: this.deps.geolocation,
      fetch: this.deps.fetch,
      prefs,
      timers,
      log: loggers.get("discovery"),
      ipGeoEndpoint: this.deps.ipGeoEndpoint,
    }).then((geo) => {
      if (geo && !this.ended) relay.updateGeo(geo);
    });
  }

  /** The user picked another relay: drop every link and connect there. */
  switchNode(url: string): void {
    this.update({ hopping: true });
    this.connMgr.closeAll();
    this.connMgr.notifyConnectionsChanged();
    this.relay?.connectToServer(url);
    this.deps.directory.setPreferredServer(url);
  }

  teardown(): void {
    if (this.ended) return;
    this.ended = true;
    this.relay?.disconnect();
    this.connMgr.closeAll();
    for (const stop of this.stops.splice(0)) {
      try {
        stop();
      } catch (err) {
        this.log.app.warn("teardown step failed:", err);
      }
    }
    this.update({ phase: SessionPhase.Ended });
  }

  /** Sends a text to a peer over its open link; false when there is none. */
  sendTo(peerId: string, text: string): boolean {
    return this.connMgr.sendTo(peerId, text);
  }

  handlerContext(): HandlerContext {
    return {
      connMgr: this.connMgr,
      fileMgr: this.fileMgr,
      typingMgr: this.typingMgr,
      identityRef: this.stateValue.identity,
      peerX25519Ref: this.peerX25519Ref,
      crSyncMap: this.crSyncMap,
      localSiteId: this.localSiteId,
      localPeerId: this.stateValue.identity?.public_key ?? null,
      peers: this.stateValue.peers,
      onKeyVerified: () => this.update({ peerKeyVersion: this.stateValue.peerKeyVersion + 1 }),
      onKeyWarning: (peerId, warning) => {
        const keyWarnings = new Map(this.stateValue.keyWarnings);
        keyWarnings.set(peerId, warning);
        this.update({ keyWarnings });
      },
      onCallSignal: (peerId, message) => this.calls?.handleCallSignal(peerId, message),
      onPeerVersion: (peerId, version) => {
        const peerVersions = new Map(this.stateValue.peerVersions);
        peerVersions.set(peerId, version);
        this.update({ peerVersions });
      },
    };
  }

  sendContext(): SendContext {
    return {
      connMgr: this.connMgr,
      identityRef: this.stateValue.identity,
      peerX25519Ref: this.peerX25519Ref,
      wire,
    };
  }

  /** Replaces published values and notifies subscribers. */
  update(patch: Partial<SessionState>): void {
    this.stateValue = { ...this.stateValue, ...patch };
    this.changes.notify();
  }

  private relayHandlers(): RelayHandlers {
    return {
      onChallenge: (nonce) => {
        signRelayChallenge(this.deps.bridge, nonce).then(
          (signature) => this.relay?.sendChallengeResponse(signature),
          (err) => this.log.auth.error("failed to sign challenge:", err),
        );
      },
      onConnected: (url) =>
        this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: url, hopping: false }),
      onReconnecting: (n) => this.update({ reconnectAttempt: n }),
      onDisconnected: () => this.update({ connected: false }),
      onNetworkMap: (topology) => {
        this.update({ topology });
        this.deps.directory.mergeServers(topology.servers.map((s) => s.url));
      },
      onIceServers: (list) => this.connMgr.setIceServers(list),
      onPeerList: (list) => {
        this.update({ peers: list });
        for (const peer of list) this.maybeOffer(peer.peerId);
      },
      onPeerJoined: (peer) => {
        this.deps.metrics.increment("connections.opened");
        const peers = this.stateValue.peers.filter((p) => p.peerId !== peer.peerId);
        peers.push(peer);
        this.update({ peers });
        this.maybeOffer(peer.peerId);
      },
      onPeerLeft: (peerId) => {
        this.deps.metrics.increment("connections.closed");
        this.dropPeerVersion(peerId);
        this.update({ peers: this.stateValue.peers.filter((p) => p.peerId !== peerId) });
        if (this.connMgr.get(peerId)) {
          this.connMgr.closeAndRemove(peerId);
          this.connMgr.notifyConnectionsChanged();
        }
      },
      onSignal: (fromPeerId, payload) => {
        this.link(fromPeerId)
          .handleSignal(payload)
          .catch((err) => this.log.webrtc.error("handleSignal failed:", err));
      },
    };
  }

  /**
   * Of two peers the one whose id sorts later (or equal) offers; ids compare
   * as plain strings by UTF-16 code units.
   */
  private maybeOffer(peerId: string): void {
    const localId = this.stateValue.identity?.public_key;
    if (localId === undefined || this.connMgr.get(peerId) || localId < peerId) return;
    this.link(peerId)
      .createOffer()
      .catch((err) => this.log.webrtc.error("createOffer failed:", err));
  }

  private link(peerId: string): PeerLink {
    const link: PeerLink = this.connMgr.getOrCreate(
      peerId,
      (payload) => this.relay?.sendSignal(peerId, payload),
      {
        onTrack: (event) => this.calls?.handleTrack(peerId, event),
        onOpen: () => this.onLinkOpen(peerId, link),
        onClose: () => this.onLinkClose(peerId, link),
        onMessage: (text) => {
          this.deps.dispatcher
            .handlePeerMessage(this.handlerContext(), peerId, text)
            .catch((err) => this.log.webrtc.error("unhandled error in message handler:", err));
        },
      },
    );
    return link;
  }

  private async onLinkOpen(peerId: string, link: PeerLink): Promise<void> {
    this.log.webrtc.info(`data channel open with ${short8(peerId)}`);
    this.connMgr.notifyConnectionsChanged();
    if (this.connMgr.get(peerId) !== link) return;
    for (const [name, step] of this.linkOpenSteps.filled()) {
      if (link.destroyed) return;
      if (name === "groupKeys") {
        // Started in its place, then left to run alongside the later steps.
        const warn = (err: unknown) => this.log.crypto.warn("failed to redistribute group keys:", err);
        try {
          Promise.resolve(step(this, peerId, link)).catch(warn);
        } catch (err) {
          warn(err);
        }
      } else {
        await step(this, peerId, link);
      }
    }
  }

  private onLinkClose(peerId: string, link: PeerLink): void {
    this.log.webrtc.info(`data channel closed with ${short8(peerId)}`);
    // Only the link that closed leaves the manager, never a newer one for the same peer.
    if (this.connMgr.get(peerId) === link) this.connMgr.delete(peerId);
    this.connMgr.notifyConnectionsChanged();
    for (const [, step] of this.linkCloseSteps.filled()) step(this, peerId);
  }

  private dropPeerVersion(peerId: string): void {
    if (!this.stateValue.peerVersions.has(peerId)) return;
    const peerVersions = new Map(this.stateValue.peerVersions);
    peerVersions.delete(peerId);
    this.update({ peerVersions });
  }
}
