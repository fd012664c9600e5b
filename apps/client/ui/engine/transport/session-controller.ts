import { ChangeNotifier } from "../change-notifier";
import { Command, signRelayChallenge, type CommandBridge, type IdentityInfo, type KnownKeyRow } from "../core/bridge";
import { short8 } from "../core/format";
import type { Logger, LoggerFactory } from "../core/logger";
import type { Metrics } from "../core/metrics";
import { PrefKey, type PreferenceStore } from "../core/preferences";
import type { TimerHandle, Timers } from "../core/timers";
import { MAX_FRAME_SIZE, wire } from "../messaging/envelope";
import { isRecord } from "../messaging/validators";
import type { HandlerContext, PeerMessageDispatcher, SendContext } from "../messaging/dispatch";
import type {
  LinkReason,
  ModuleRegistry,
  OwnDeviceEvent,
  SessionContext,
  SessionModule,
  StopFn,
} from "./session-module";
import { cachedGeo, getDeviceId, locateDevice, type FetchLike, type GeolocationLike } from "./location";
import { APP_VERSION, LEGACY_KEY_EXCHANGE, LINK_PROOF_TIMEOUT_MS, LinkProof, dtlsFingerprint } from "./link-proof";
import { PeerLinkManager, type PeerConnectionConstructor, type PeerLink } from "./peer-link";
import { RelayClient, type RelayHandlers, type WebSocketConstructor } from "./relay-client";
import { MAX_RELAY_LIST_ENTRIES, isDeviceId, type NetworkTopology, type PeerSummary } from "./relay-protocol";
import type { ServerDirectory } from "./server-directory";
import {
  LINK_CANDIDATE_SLOTS,
  LINK_CLOSE_STEPS,
  LINK_OPEN_STEPS,
  LOAD_STEPS,
  OrderedSteps,
  STARTUP_STEPS,
  type LinkCandidateSlot,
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
  /** The page, whose unload writes the metrics; none under Node. */
  page?: Pick<EventTarget, "addEventListener" | "removeEventListener"> | null;
}

/** Pause before the n-th new attempt at a failed link: 1 s, doubling, at most 30 s. */
export function linkRetryDelay(attempt: number): number {
  return Math.min(LINK_RETRY_MAX_MS, LINK_RETRY_BASE_MS * 2 ** (attempt - 1));
}
export const LINK_RETRY_BASE_MS = 1000;
export const LINK_RETRY_MAX_MS = 30_000;
/**
 * Links are made on demand, never to everyone the relay lists: a browser
 * page refuses peer connections past a few hundred, and every link costs a
 * proof, history sync and presence. At most this many are open at once
 * (preference "tarnwick:max-links").
 */
export const DEFAULT_MAX_LINKS = 64;
export const MIN_MAX_LINKS = 2;
export const MAX_MAX_LINKS = 400;
/** Links still proving themselves at once; offers past this are declined. */
export const MAX_PROVING_LINKS = 16;
/**
 * An offer from a peer this side does not want may push out an idle link
 * only one idle this long: a peer whose link was just closed as idle and
 * that offers again must not push out the next one, and so on around.
 */
export const OFFER_EVICTS_IDLE_MS = 60_000;
/** Peers a feature asked a link for and that have not got one yet; the oldest wish goes first. */
export const MAX_LINK_WANTS = 1024;

/** The link cap the preference names, or the default when it names none. */
export function maxLinksSetting(prefs: PreferenceStore): number {
  const raw = prefs.get(PrefKey.MaxLinks);
  const n = raw === null ? NaN : Number(raw);
  if (!Number.isInteger(n)) return DEFAULT_MAX_LINKS;
  return Math.min(MAX_MAX_LINKS, Math.max(MIN_MAX_LINKS, n));
}

/** What the session's links are doing, for the screens and the benchmarks. */
export interface LinkCounts {
  /** Links kept, open or not (own devices' included). */
  links: number;
  /** Of these, the ones whose other end has not proven itself yet. */
  proving: number;
  max: number;
}

/** Frames a link keeps while it waits for its first frame (see `holdFramesUntil`). */
export const MAX_HELD_FRAMES = 256;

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
  topology: NetworkTopology | null;
  /** Increased whenever the usable peer keys change, so views depending on them recompute. */
  peerKeyVersion: number;
  /**
   * Peers that do not prove their links (an older version): never linked and
   * sent nothing until they leave the relay and come back.
   */
  legacyPeerIds: ReadonlySet<string>;
}

export type LoadStepFn = (session: SessionController) => Promise<void> | void;
export type StartupStepFn = (session: SessionController) => StopFn | void;
/** A link-open step; it sends on `link` (texts made with `wire`). */
export type LinkOpenStepFn = (session: SessionController, peerId: string, link: PeerLink) => Promise<void> | void;
export type LinkCloseStepFn = (session: SessionController, peerId: string, linkKey: string) => void;

/**
 * Devices of one identity share its `PeerId`, so a link to another device of
 * this identity is kept under its own key: the id and the device id joined
 * by "/" (a `PeerId` never holds one).
 */
export function deviceLinkKey(peerId: string, deviceId: string): string {
  return `${peerId}/${deviceId}`;
}

/**
 * What a link to another device of this identity carries: replication,
 * history sync and the peer keys its devices pinned. Everything else between
 * one's own devices is the store's business, not the conversation's.
 */
export const DEVICE_LINK_TYPES: ReadonlySet<string> = new Set([
  "cr-sync-request",
  "cr-sync-response",
  "cr-sync-push",
  "sync-request",
  "sync-response",
  "known-keys",
  "block-list",
]);

/** Where media tracks of a link go (the call controller). */
export interface TrackPort {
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

  calls: TrackPort | null = null;
  /** What feature modules see of the session. */
  readonly context: SessionContext;
  private readonly modules = new Map<string, SessionModule>();
  private readonly linkRefusals: Array<(peerId: string) => boolean> = [];
  private readonly deviceListeners: Array<(event: OwnDeviceEvent) => void> = [];

  relay: RelayClient | null = null;
  localX25519: string | null = null;
  readonly peerX25519Ref = new Map<string, string>();
  readonly crSyncMap = new Map<string, unknown>();
  localSiteId: string | null = null;
  /**
   * The relay names devices: it sent "devices" on this connection. Then the
   * other devices of this identity are linked one by one (see `onDevices`);
   * with an older relay they are one peer, as any other.
   */
  private deviceAware = false;
  private ownDevices: readonly string[] = [];
  /**
   * Devices of this identity that proved it on a link during this relay
   * connection. Only these count when deciding who speaks for the identity:
   * the relay's "devices" list is a claim, and a phantom device that sorts
   * first would otherwise silence this one.
   */
  private readonly provenDevices = new Set<string>();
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
    topology: null,
    peerKeyVersion: 0,
    legacyPeerIds: new Set(),
  };
  private ended = false;
  private readonly stops: StopFn[] = [];
  /** Failed links waiting for their next attempt, with the number of attempts made. */
  private readonly retries = new Map<string, { attempt: number; timer: TimerHandle | null }>();
  /** The frame type every link must handle before any other (none: no holding). */
  private firstFrameType: string | null = null;
  /** Frames held per link until its first frame has been handled. */
  private readonly heldFrames = new WeakMap<PeerLink, unknown[]>();
  /** The proof of each link, and the frames it received after the other's proof but before its check was done. */
  private readonly linkProofs = new WeakMap<PeerLink, LinkProof>();
  /** Frames of a proven peer link that wait until its proven key has been taken ("keyExchange" step). */
  private readonly keyStepFrames = new WeakMap<PeerLink, string[]>();
  /** The proof timeout of each link whose proof is still pending. */
  private readonly proofTimers = new Map<PeerLink, TimerHandle>();
  private readonly unprovenFrames = new WeakMap<PeerLink, string[]>();
  /** The peers the relay lists now (`peers` as a set). */
  private readonly listed = new Set<string>();
  /** Peers a feature or the screens asked a link for, with why; in the order asked. */
  private readonly wants = new Map<string, Set<LinkReason>>();
  private openConversation: string | null = null;
  /** When each link last carried something or was asked for, by link key. */
  private readonly lastUsed = new Map<string, number>();
  private readonly candidateSources = new OrderedSteps<LinkCandidateSlot, () => Iterable<string>>(LINK_CANDIDATE_SLOTS);
  private readonly keepers: Array<(peerId: string) => boolean> = [];
  private filling = false;
  private refill = false;
  /** The most links kept open at once; read from the preferences when the session starts. */
  maxLinks = DEFAULT_MAX_LINKS;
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
    this.connMgr = new PeerLinkManager(() => this.update({ connectedPeerIds: this.connectedPeers() }), {
      RTCPeerConnection: deps.RTCPeerConnection,
      timers: deps.timers,
      log: this.log.webrtc,
    });
    this.context = this.makeContext();
  }

  /** Plugs a feature module in; before `start()`. */
  use(module: SessionModule): this {
    if (this.modules.has(module.name)) throw new RangeError(`module "${module.name}" is already in use`);
    this.modules.set(module.name, module);
    module.register(this.registry());
    return this;
  }

  /** The module registered under `name`, for screens that read its state. */
  feature<T extends SessionModule>(name: string): T | undefined {
    return this.modules.get(name) as T | undefined;
  }

  private registry(): ModuleRegistry {
    return {
      context: this.context,
      handle: (frame, handler) => this.stops.push(this.deps.dispatcher.register(frame, handler)),
      onStartup: (slot, step) => this.startupSteps.set(slot, () => step()),
      onLoad: (slot, step) => this.loadSteps.set(slot, () => step()),
      onLinkOpen: (slot, step) => this.linkOpenSteps.set(slot, (_s, peerId, link) => step(peerId, link)),
      onLinkClose: (slot, step) => this.linkCloseSteps.set(slot, (_s, peerId, key) => step(peerId, key)),
      linkCandidates: (slot, peers) => this.candidateSources.set(slot, peers),
      keepsLink: (busy) => void this.keepers.push(busy),
      onTeardown: (stop) => this.stops.push(stop),
      refuseLinks: (refuse) => this.linkRefusals.push(refuse),
      onOwnDevices: (listener) => this.deviceListeners.push(listener),
    };
  }

  /** Whether a feature refuses any link with this peer (a blocked one). */
  refusesLink(peerId: string): boolean {
    return this.linkRefusals.some((refuse) => refuse(peerId));
  }

  private makeContext(): SessionContext {
    const { bridge, loggers, metrics, timers, prefs, randomBytes } = this.deps;
    return {
      bridge,
      loggers,
      metrics,
      timers,
      prefs,
      randomBytes,
      connMgr: this.connMgr,
      peerX25519Ref: this.peerX25519Ref,
      crSyncMap: this.crSyncMap,
      localSiteId: () => this.localSiteId,
      identity: () => this.stateValue.identity,
      localX25519: () => this.localX25519,
      peers: () => this.stateValue.peers,
      topology: () => this.stateValue.topology,
      sendTo: (peerId, text) => this.isLinkOpen(peerId) && this.sendTo(peerId, text),
      isLinkOpen: (peerId) => this.isLinkOpen(peerId),
      isOnline: (peerId) => this.listed.has(peerId),
      wantLink: (peerId, reason) => this.wantLink(peerId, reason),
      conversationOpened: (peerId) => this.conversationOpened(peerId),
      isProvenDevice: (key) => this.isProvenDevice(key),
      provenPeer: (link) => this.linkProofs.get(link)?.peer ?? null,
      closeLink: (peerId, reason) => this.closeLink(peerId, reason),
      endLink: (peerId, reason) => {
        if (!this.connMgr.get(peerId)) return;
        this.log.webrtc.info(`ending link to ${short8(peerId)}: ${reason}`);
        this.cancelRetry(peerId);
        this.dropLink(peerId);
      },
      // Tried once, within the caps, without leaving a standing wish behind.
      linkNow: (peerId) => {
        if (this.isListed(peerId)) this.tryLink(peerId, false);
      },
      holdFramesUntil: (type) => this.holdFramesUntil(type),
      releaseFrames: (peerId) => this.releaseFrames(peerId),
      peerKeysChanged: () => this.update({ peerKeyVersion: this.stateValue.peerKeyVersion + 1 }),
      isEnded: () => this.ended,
      relayUrl: () => (this.stateValue.connected ? this.stateValue.connectedServerUrl : null),
      WebSocket: this.deps.WebSocket,
      dispatchFrame: async (peerId, text) => {
        // A blocked peer's frames are dropped whichever way they came, its mailbox included.
        if (this.refusesLink(peerId)) {
          this.log.webrtc.debug(`dropped a frame from ${short8(peerId)}, whose links are refused`);
          return;
        }
        await this.deps.dispatcher.handlePeerMessage({ ...this.handlerContext(), inOrder: true }, peerId, text);
      },
    };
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
    this.maxLinks = maxLinksSetting(this.deps.prefs);
    this.update({ phase: SessionPhase.Loading });
    this.stops.push(this.deps.metrics.startPersisting(this.deps.timers, this.deps.page ?? undefined));
    for (const [name, step] of this.startupSteps.filled()) {
      try {
        const stop = step(this);
        if (stop) this.stops.push(stop);
      } catch (err) {
        this.log.app.error(`start-up step ${name} failed:`, err);
      }
    }
    for (const [name, step] of this.loadSteps.filled()) {
      try {
        await step(this);
      } catch (err) {
        this.log.app.warn(`load step ${name} failed:`, err);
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
      try {
        this.rememberDisplayNames?.(rows);
      } catch (err) {
        this.log.app.error("remembering display names failed:", err);
      }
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
    let relay: RelayClient;
    try {
      relay = new RelayClient(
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
    } catch (err) {
      this.log.app.error("failed to create the relay client:", err);
      return;
    }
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

  /**
   * The person renamed themselves: links proven from now on prove the new
   * name (telling the peers already linked is the key pinning's
   * `announceDisplayName`). The relay keeps the name it was given at
   * registration until the next connection; nobody trusts a relay's name.
   */
  setDisplayName(name: string): void {
    const identity = this.stateValue.identity;
    if (!identity || identity.display_name === name) return;
    this.update({ identity: { ...identity, display_name: name } });
  }

  /** "Retry now" during a relay outage: the next reconnect attempt at once. False when none was waiting. */
  retryRelayNow(): boolean {
    if (this.ended) return false;
    return this.relay?.retryNow() ?? false;
  }

  /** The user picked another relay: drop every link and connect there. */
  switchNode(url: string): void {
    this.update({ hopping: true });
    // Who is online there is told by the new relay.
    this.listed.clear();
    this.cancelRetries();
    this.dropAllLinks();
    this.relay?.connectToServer(url);
    this.deps.directory.setPreferredServer(url);
  }

  teardown(): void {
    if (this.ended) return;
    this.ended = true;
    this.relay?.disconnect();
    this.cancelRetries();
    this.dropAllLinks();
    for (const stop of this.stops.splice(0)) {
      try {
        stop();
      } catch (err) {
        this.log.app.warn("teardown step failed:", err);
      }
    }
    this.deps.metrics.save();
    this.update({ phase: SessionPhase.Ended });
  }

  /**
   * Every link holds the frames it receives until one of `type` has been
   * handled and `releaseFrames` is called for it; frames of `type` itself pass.
   */
  holdFramesUntil(type: string): void {
    this.firstFrameType = type;
  }

  /** Hands the frames held on the peer's current link to the dispatcher, in order, and stops holding. */
  releaseFrames(peerId: string): void {
    const link = this.connMgr.get(peerId);
    if (!link) return;
    const held = this.heldFrames.get(link);
    if (!held) return;
    this.heldFrames.delete(link);
    this.retries.delete(peerId);
    for (const text of held) this.dispatch(peerId, text);
  }

  /** True while the peer's current link still waits for its first frame. */
  isHoldingFrames(peerId: string): boolean {
    const link = this.connMgr.get(peerId);
    return link !== undefined && this.heldFrames.has(link);
  }

  /**
   * Ends the peer's link as failed: its close steps run and, when this side
   * offers to that peer, a new attempt follows after a pause.
   */
  closeLink(peerId: string, reason: string): void {
    if (!this.connMgr.get(peerId)) return;
    this.log.webrtc.warn(`closing link to ${short8(peerId)}: ${reason}`);
    this.dropLink(peerId);
    this.scheduleRetry(peerId);
    this.fillLinks();
  }

  /** Whether the link under `key` is open for the features: only once its other end has proven itself on it. */
  isLinkOpen(key: string): boolean {
    const link = this.connMgr.get(key);
    return link?.isOpen === true && this.linkProofs.get(link)?.state === "proven";
  }

  /** Whether `key` is a link to another device of this identity whose device proved the identity on it. */
  isProvenDevice(key: string): boolean {
    if (this.deviceOf(key) === null) return false;
    const link = this.connMgr.get(key);
    return link?.isOpen === true && this.linkProofs.get(link)?.state === "proven";
  }

  /** Sends a text to a peer over its open link; false when there is none. */
  sendTo(peerId: string, text: string): boolean {
    const sent = this.connMgr.sendTo(peerId, text);
    if (sent) this.lastUsed.set(peerId, this.deps.timers.now());
    return sent;
  }

  // ---- links on demand ---------------------------------------------------------
  //
  // Who gets a link: other devices of this identity (always, see below);
  // peers a feature or the screens ask for (`wantLink`: the open
  // conversation, something to send); then, while there is room, contacts,
  // group members and peers with a conversation in the store, most recent
  // first (`linkCandidates`); and a peer that offers, within the caps.
  // Everyone else is known from the relay's list alone. Either side may
  // offer; offers that cross are settled by the ids (see `onCrossingOffer`).
  // Past `maxLinks`, the least recently used idle link is closed to make
  // room: never one that a feature keeps (`keepsLink`: a call, a transfer,
  // queued messages), the open conversation's or a device link. Closing an
  // idle link says nothing about the peer, which stays listed as online.

  /**
   * Asks for a link to the peer (the screens call this when the user opens or
   * writes to its conversation; features when they have something to send).
   */
  wantLink(peerId: string, reason: LinkReason = "conversation"): void {
    const local = this.stateValue.identity?.public_key;
    if (this.ended || peerId === local || peerId.includes("/")) return;
    const reasons = this.wants.get(peerId) ?? new Set<LinkReason>();
    // A wish asked again counts as the newest.
    this.wants.delete(peerId);
    reasons.add(reason);
    this.wants.set(peerId, reasons);
    for (const old of this.wants.keys()) {
      if (this.wants.size <= MAX_LINK_WANTS) break;
      if (old !== this.openConversation) this.wants.delete(old);
    }
    if (this.connMgr.get(peerId)) this.lastUsed.set(peerId, this.deps.timers.now());
    this.fillLinks();
  }

  /** The user opened the peer's conversation, or none (null); the one before is left to the idle rule. */
  conversationOpened(peerId: string | null): void {
    const before = this.openConversation;
    if (before === peerId) return;
    this.openConversation = peerId;
    if (before !== null) this.dropWant(before, "conversation");
    if (peerId !== null) this.wantLink(peerId, "conversation");
  }

  /** How many links the session keeps, and how many of them still prove themselves. */
  linkCounts(): LinkCounts {
    let proving = 0;
    for (const link of this.connMgr.values()) if (this.linkProofs.get(link)?.state !== "proven") proving += 1;
    return { links: this.connMgr.connections.size, proving, max: this.maxLinks };
  }

  private dropWant(peerId: string, reason: LinkReason): void {
    const reasons = this.wants.get(peerId);
    if (!reasons) return;
    reasons.delete(reason);
    if (reasons.size === 0) this.wants.delete(peerId);
  }

  /** Whether this side still wants a link to the peer (asked for, or a standing candidate). */
  private wantsLinkTo(peerId: string): boolean {
    if (this.wants.has(peerId) || this.openConversation === peerId) return true;
    for (const [, source] of this.candidateSources.filled()) {
      for (const id of source()) if (id === peerId) return true;
    }
    return false;
  }

  /** The standing candidates, in order, each once. */
  private *standingCandidates(): Generator<string> {
    const seen = new Set<string>();
    for (const [slot, source] of this.candidateSources.filled()) {
      let peers: Iterable<string>;
      try {
        peers = source();
      } catch (err) {
        this.log.app.error(`link candidates ${slot} failed:`, err);
        continue;
      }
      for (const id of peers) {
        if (seen.has(id)) continue;
        seen.add(id);
        yield id;
      }
    }
  }

  /**
   * Makes the links that are wanted and have room: first those asked for
   * (closing idle links for them when full), then the standing candidates
   * while links are free.
   */
  private fillLinks(): void {
    if (this.filling) {
      this.refill = true;
      return;
    }
    this.filling = true;
    try {
      do {
        this.refill = false;
        if (this.ended || !this.stateValue.identity || !this.speaksForIdentity()) return;
        for (const [peerId, reasons] of [...this.wants].reverse()) {
          // Only something to send, or the conversation on screen, pushes an idle link out.
          const urgent = reasons.has("send") || peerId === this.openConversation;
          if (this.tryLink(peerId, urgent) === "full" && urgent) break;
        }
        for (const peerId of this.standingCandidates()) {
          if (this.tryLink(peerId, false) === "full") break;
        }
      } while (this.refill);
    } finally {
      this.filling = false;
    }
  }

  /** Offers a link to the peer when it is online, has none and the caps allow; "full" when they do not. */
  private tryLink(peerId: string, mayClose: boolean): "offered" | "skipped" | "full" {
    const local = this.stateValue.identity?.public_key;
    if (local === undefined || peerId === local || this.connMgr.get(peerId)) return "skipped";
    // Offers go through the relay: none while it is away or being changed.
    if (!this.stateValue.connected || this.stateValue.hopping) return "skipped";
    // A relay shows at most a full list; past it, an online peer may be unlisted and
    // still reachable, so a link that is needed now is tried (once per wish).
    const reachable = this.listed.has(peerId) || (mayClose && this.listed.size >= MAX_RELAY_LIST_ENTRIES - 1);
    if (!reachable || this.stateValue.legacyPeerIds.has(peerId) || this.refusesLink(peerId)) return "skipped";
    if (this.retries.get(peerId)?.timer != null) return "skipped";
    if (this.linkCounts().proving >= MAX_PROVING_LINKS) return "full";
    if (this.connMgr.connections.size >= this.maxLinks && !(mayClose && this.closeIdleLink(0))) return "full";
    this.offer(peerId);
    return "offered";
  }

  /**
   * Whether an offer from a peer without a link may be taken: room for one
   * more proof, and for one more link (closing an idle one when the peer is
   * wanted here, or when one has been idle long enough). Otherwise it is left
   * unanswered; the peer tries again later.
   */
  private admitOffer(peerId: string): boolean {
    // A peer that cannot prove its links is turned away further on, without making room for it.
    if (this.stateValue.legacyPeerIds.has(peerId)) return true;
    const { proving, links } = this.linkCounts();
    let why: string | null = null;
    if (proving >= MAX_PROVING_LINKS) why = `${MAX_PROVING_LINKS} links are still proving themselves`;
    else if (links >= this.maxLinks) {
      const wanted = this.wantsLinkTo(peerId);
      if (!this.closeIdleLink(wanted ? 0 : OFFER_EVICTS_IDLE_MS)) why = `${this.maxLinks} links are open and busy`;
    }
    if (why === null) return true;
    this.log.webrtc.info(`declined the link offer of ${short8(peerId)}: ${why}`);
    return false;
  }

  /** Whether a feature still needs the link, or it is the open conversation's. */
  private isBusy(peerId: string): boolean {
    if (peerId === this.openConversation) return true;
    return this.keepers.some((busy) => {
      try {
        return busy(peerId);
      } catch {
        return true;
      }
    });
  }

  /**
   * Closes the least recently used idle link (proven, used longer than
   * `minIdleMs` ago, kept by nobody) to make room; false when there is none.
   */
  private closeIdleLink(minIdleMs: number): boolean {
    const now = this.deps.timers.now();
    let victim: string | null = null;
    let oldest = Infinity;
    for (const [key, link] of this.connMgr.connections) {
      if (this.deviceOf(key) !== null || this.linkProofs.get(link)?.state !== "proven") continue;
      const used = this.lastUsed.get(key) ?? 0;
      if (used >= oldest || now - used < minIdleMs || this.wants.get(key)?.has("send") || this.isBusy(key)) continue;
      victim = key;
      oldest = used;
    }
    if (victim === null) return false;
    this.log.webrtc.info(`closing the idle link to ${short8(victim)} to make room (the peer stays online)`);
    this.cancelRetry(victim);
    this.dropLink(victim);
    return true;
  }

  handlerContext(linkKey?: string): HandlerContext {
    return {
      ...(linkKey === undefined ? {} : { linkKey }),
      ...(linkKey !== undefined && this.isProvenDevice(linkKey) ? { ownDevice: true } : {}),
      connMgr: this.connMgr,
      identityRef: this.stateValue.identity,
      peerX25519Ref: this.peerX25519Ref,
      crSyncMap: this.crSyncMap,
      localSiteId: this.localSiteId,
      localPeerId: this.stateValue.identity?.public_key ?? null,
      peers: this.stateValue.peers,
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

  /** A peer the relay no longer lists: its link and pending retry go. */
  private peerGone(peerId: string): void {
    if (this.stateValue.legacyPeerIds.has(peerId)) {
      // It may come back with a version that proves its links.
      const legacy = new Set(this.stateValue.legacyPeerIds);
      legacy.delete(peerId);
      this.update({ legacyPeerIds: legacy });
    }
    this.cancelRetry(peerId);
    this.dropLink(peerId);
    // No other device of this identity is left on the relay.
    if (peerId === this.stateValue.identity?.public_key) this.onDevices([]);
  }

  private relayHandlers(): RelayHandlers {
    return {
      onChallenge: (nonce, answer) => {
        signRelayChallenge(this.deps.bridge, nonce).then(answer, (err) =>
          this.log.auth.error("failed to sign challenge:", err),
        );
      },
      onConnected: (url) =>
        this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: url, hopping: false }),
      onReconnecting: (n) => this.update({ reconnectAttempt: n }),
      onDisconnected: () => {
        this.deviceAware = false;
        this.update({ connected: false });
      },
      onDevices: (deviceIds) => this.onDevices(deviceIds),
      onNetworkMap: (topology) => {
        this.update({ topology });
        this.deps.directory.mergeServers(topology.servers.map((s) => s.url));
      },
      onIceServers: (list) => this.connMgr.setIceServers(list),
      onPeerList: (list) => {
        this.listed.clear();
        for (const peer of list) this.listed.add(peer.peerId);
        this.update({ peers: list });
        // The relay names the other devices before its peer list, and only when there are any.
        if (!this.deviceAware) this.tellDeviceListeners({ listed: [] });
        this.fillLinks();
      },
      onPeerJoined: (peer) => {
        this.deps.metrics.increment("connections.opened");
        const peers = this.stateValue.peers.filter((p) => p.peerId !== peer.peerId);
        peers.push(peer);
        this.listed.add(peer.peerId);
        this.update({ peers });
        this.fillLinks();
      },
      onPeerLeft: (peerId) => {
        this.deps.metrics.increment("connections.closed");
        this.listed.delete(peerId);
        this.update({ peers: this.stateValue.peers.filter((p) => p.peerId !== peerId) });
        this.peerGone(peerId);
        this.fillLinks();
      },
      // A relay's batch of joins and leaves, applied as one change of the list
      // (a first list of thousands comes this way).
      onPeerDelta: (left, joined) => {
        const changed = new Set([...left, ...joined.map((p) => p.peerId)]);
        const peers = this.stateValue.peers.filter((p) => !changed.has(p.peerId));
        const added = new Map(joined.map((p) => [p.peerId, p]));
        peers.push(...added.values());
        if (left.length > 0) this.deps.metrics.increment("connections.closed", left.length);
        if (joined.length > 0) this.deps.metrics.increment("connections.opened", joined.length);
        for (const peerId of left) this.listed.delete(peerId);
        for (const peerId of added.keys()) this.listed.add(peerId);
        this.update({ peers });
        for (const peerId of left) if (!added.has(peerId)) this.peerGone(peerId);
        this.fillLinks();
      },
      onSignal: (fromPeerId, payload, fromDeviceId) => {
        const local = this.stateValue.identity?.public_key;
        // Only the relay says who sent a signal. Another device of this
        // identity is always named, and then has to prove the identity on its
        // link; a signal "from us" that names no device can only be the relay
        // (or a partner of it) posing as one of our devices.
        if (local === undefined || (fromPeerId === local && fromDeviceId === undefined)) {
          this.log.webrtc.warn(`dropped a ${payload.type} signal from our own PeerId that names no device`);
          return;
        }
        const own = fromPeerId === local && fromDeviceId !== undefined;
        const key = own ? deviceLinkKey(fromPeerId, fromDeviceId) : fromPeerId;
        let link = this.connMgr.get(key);
        // Between identities the payload names the devices (see "one device per identity" below).
        const device = own ? fromDeviceId : isDeviceId(payload.fromDeviceId) ? payload.fromDeviceId : null;
        if (!own) {
          if (payload.toDeviceId !== undefined && payload.toDeviceId !== this.localDeviceId()) {
            this.log.webrtc.debug(`ignored ${payload.type} from ${short8(fromPeerId)} for another device of ours`);
            return;
          }
          if (link && device !== null && link.remoteDeviceId !== null && link.remoteDeviceId !== device) {
            if (payload.type !== "offer") {
              this.log.webrtc.debug(`ignored ${payload.type} from another device of ${short8(fromPeerId)}`);
              return;
            }
            // Another device of that identity speaks for it now.
            this.log.webrtc.info(`${short8(fromPeerId)} offers from another device — relinking`);
            this.cancelRetry(key);
            this.dropLink(key);
            link = undefined;
          }
          if (!link && payload.toDeviceId === undefined && !this.speaksForIdentity()) {
            this.log.webrtc.debug(`left the offer of ${short8(fromPeerId)} to the device that speaks for us`);
            return;
          }
        }
        if (payload.type === "busy") {
          // Only an offer of ours still waiting for its answer is given up (and tried
          // again after the usual pause); a relay that makes one up only delays a link.
          if (!own && link && link.awaitingFirstAnswer) {
            this.log.webrtc.info(`${short8(fromPeerId)} holds all the links it may`);
            this.closeLink(key, "the peer is busy");
          }
          return;
        }
        if (!own && link && payload.type === "offer" && link.awaitingFirstAnswer) {
          if (!this.onCrossingOffer(fromPeerId, link)) return;
          link = undefined;
        } else if (!own && !link && payload.type === "offer" && !this.admitOffer(fromPeerId)) {
          // Said, so that the offerer does not wait out its whole set-up time.
          this.relay?.sendSignal(fromPeerId, {
            type: "busy",
            fromDeviceId: this.localDeviceId(),
            ...(device === null ? {} : { toDeviceId: device }),
          });
          return;
        }
        // Only an offer starts a link: a late answer or candidate for a link
        // this side has dropped would otherwise leave one that never opens.
        const created = !link;
        if (!link) {
          if (payload.type !== "offer") {
            this.log.webrtc.debug(`ignored ${payload.type} from ${short8(fromPeerId)} without a link`);
            return;
          }
          if (!own && this.refusesLink(fromPeerId)) {
            this.log.webrtc.debug(`refused an offer from ${short8(fromPeerId)}`);
            return;
          }
          if (!own && this.stateValue.legacyPeerIds.has(fromPeerId)) {
            this.log.webrtc.debug(`ignored an offer from ${short8(fromPeerId)}, which cannot prove its links`);
            return;
          }
          this.cancelRetry(key);
          link = own ? this.deviceLink(fromPeerId, fromDeviceId) : this.link(fromPeerId);
        }
        if (device !== null && link.remoteDeviceId === null && payload.type !== "ice-candidate") {
          link.remoteDeviceId = device;
        }
        const target = link;
        target.handleSignal(payload).catch((err) => {
          this.log.webrtc.error("handleSignal failed:", err);
          // A link whose very first signal failed can never open.
          if (created && this.connMgr.get(key) === target && !target.isOpen) {
            this.closeLink(key, "its first signal failed");
          }
        });
      },
    };
  }

  /**
   * Both sides offered before either answered. The polite side is the one
   * whose id sorts first (ids compare as plain strings by UTF-16 code
   * units): it drops its own unanswered offer and answers the other's; the
   * other side ignores the offer it got and waits for that answer. So two
   * offers that cross make one link. True when the offer is to be answered
   * on a fresh link.
   */
  private onCrossingOffer(peerId: string, link: PeerLink): boolean {
    const localId = this.stateValue.identity?.public_key ?? "";
    if (localId > peerId) {
      link.ignoreCrossingOffer();
      this.log.webrtc.debug(`ignored the offer of ${short8(peerId)} that crossed ours`);
      return false;
    }
    this.log.webrtc.debug(`our offer to ${short8(peerId)} crossed theirs — answering theirs`);
    this.clearProofTimer(link);
    this.connMgr.closeAndRemove(peerId);
    this.cancelRetry(peerId);
    return true;
  }

  /**
   * Offers a link to the peer. The own `PeerId` is never an ordinary peer:
   * other devices of this identity are linked one by one, by device id, and
   * prove it.
   */
  private offer(peerId: string): void {
    const localId = this.stateValue.identity?.public_key;
    if (localId === undefined || peerId === localId || this.connMgr.get(peerId)) return;
    if (this.stateValue.legacyPeerIds.has(peerId)) return;
    if (this.refusesLink(peerId)) return;
    if (!this.speaksForIdentity()) return;
    this.cancelRetry(peerId);
    this.lastUsed.set(peerId, this.deps.timers.now());
    const link = this.link(peerId);
    link.createOffer().catch((err) => {
      this.log.webrtc.error("createOffer failed:", err);
      if (this.connMgr.get(peerId) === link) this.closeLink(peerId, "createOffer failed");
    });
  }

  /** Whether this side tries a failed link again: its own device's it offers, or a peer's it still wants. */
  private offersTo(key: string): boolean {
    const localId = this.stateValue.identity?.public_key;
    if (localId === undefined || key === localId) return false;
    const device = this.deviceOf(key);
    if (device !== null) return this.offersToDevice(device);
    return this.wantsLinkTo(key);
  }

  // ---- other devices of this identity ------------------------------------------
  //
  // Every device of an identity logs in to the relay with the identity's
  // `PeerId` and its own device id ("register"). A relay that knows devices
  // sends each device "devices" (the ids of the identity's other devices
  // there) before its peer list and again on every change, names the sending
  // device in each "signal" it hands on (`fromDeviceId`), and delivers a
  // signal that names a `targetDeviceId` to that device only. So:
  //  - each other device gets a link of its own, kept under
  //    `deviceLinkKey(PeerId, deviceId)`, and its signals are addressed to it;
  //  - of two devices the one whose device id sorts later offers, the other
  //    waits for the offer: no crossing offers;
  //  - the own `PeerId` in the peer list is then left alone (it stands for
  //    these devices), while peers of other identities still see, and link
  //    to, one `PeerId`, as before.
  // With a relay that does not send "devices", the own `PeerId` is a peer
  // like any other (both devices offer, as before).
  //
  // One device per identity. A peer of another identity sees one `PeerId`
  // and keeps one link to it, and the relay hands its signals to every device
  // of that identity. So, of the devices of one identity on the relay, only
  // the one whose device id sorts first "speaks for" it to other identities:
  // it alone offers to them and answers their offers; the others leave those
  // links alone (they learn the conversations through replication). When it
  // leaves, the next one takes over and offers (or answers the peer's next
  // offer); when a device that sorts before it arrives, it drops those links
  // so that the newcomer takes them. Signals between identities name devices
  // inside the payload: `fromDeviceId` on every signal, `toDeviceId` once the
  // link is bound to one device of the peer (at its first offer or answer).
  // A device ignores signals addressed to another device of its identity; a
  // link bound to one device ignores that identity's other devices, except
  // for a new offer, which replaces the link (the peer has a new speaker).
  // Peers that name no devices are linked as before.

  private localDeviceId(): string {
    return getDeviceId(this.deps.prefs, this.deps.randomBytes);
  }

  /** The device id of a device link's key, or null for a peer's link. */
  private deviceOf(key: string): string | null {
    const local = this.stateValue.identity?.public_key;
    if (local === undefined || !key.startsWith(`${local}/`)) return null;
    return key.slice(local.length + 1);
  }

  private offersToDevice(deviceId: string): boolean {
    return this.localDeviceId() > deviceId;
  }

  /** Peers with an open link, each once; device links count for nobody. */
  private connectedPeers(): Set<string> {
    const ids = new Set<string>();
    for (const key of this.connMgr.getConnectedPeerIds()) if (!key.includes("/") && this.isLinkOpen(key)) ids.add(key);
    return ids;
  }

  /** Whether this device speaks for the identity to other identities (see above). */
  private speaksForIdentity(): boolean {
    if (!this.deviceAware) return true;
    const self = this.localDeviceId();
    return this.ownDevices.every((d) => self < d || !this.provenDevices.has(d));
  }

  private onDevices(deviceIds: readonly string[]): void {
    const local = this.stateValue.identity?.public_key;
    if (local === undefined) return;
    const spoke = this.speaksForIdentity();
    this.deviceAware = true;
    const self = this.localDeviceId();
    this.ownDevices = deviceIds.filter((d) => d !== self);
    for (const d of [...this.provenDevices]) if (!this.ownDevices.includes(d)) this.provenDevices.delete(d);
    for (const key of [...this.connMgr.connections.keys()]) {
      const device = this.deviceOf(key);
      if (device !== null && !this.ownDevices.includes(device)) {
        this.cancelRetry(key);
        this.dropLink(key);
      }
    }
    for (const device of this.ownDevices) this.offerToDevice(device);
    this.tellDeviceListeners({ listed: this.ownDevices });
    this.speakingChanged(spoke);
  }

  private tellDeviceListeners(event: OwnDeviceEvent): void {
    for (const listener of this.deviceListeners) {
      try {
        listener(event);
      } catch (err) {
        this.log.app.error("own device listener failed:", err);
      }
    }
  }

  /** A device of this identity proved it: it may now be the one that speaks for the identity. */
  private deviceProven(deviceId: string): void {
    if (!this.ownDevices.includes(deviceId) || this.provenDevices.has(deviceId)) return;
    const spoke = this.speaksForIdentity();
    this.provenDevices.add(deviceId);
    this.tellDeviceListeners({ proven: deviceId });
    this.speakingChanged(spoke);
  }

  /** Leaves or takes the links to other identities when who speaks for this one changed. */
  private speakingChanged(spoke: boolean): void {
    const local = this.stateValue.identity?.public_key;
    if (local === undefined) return;
    const speaks = this.speaksForIdentity();
    if (spoke && !speaks) {
      this.log.webrtc.info("another device of this identity now speaks for it — leaving its peer links");
      for (const key of [...this.connMgr.connections.keys()]) {
        if (this.deviceOf(key) !== null || key === local) continue;
        this.cancelRetry(key);
        this.dropLink(key);
      }
    } else if (!spoke && speaks) {
      this.fillLinks();
    }
  }

  private offerToDevice(deviceId: string): void {
    const local = this.stateValue.identity?.public_key;
    if (local === undefined || !this.offersToDevice(deviceId)) return;
    const key = deviceLinkKey(local, deviceId);
    if (this.connMgr.get(key)) return;
    this.cancelRetry(key);
    const link = this.deviceLink(local, deviceId);
    link.createOffer().catch((err) => {
      this.log.webrtc.error("createOffer failed:", err);
      if (this.connMgr.get(key) === link) this.closeLink(key, "createOffer failed");
    });
  }

  private deviceLink(peerId: string, deviceId: string): PeerLink {
    const key = deviceLinkKey(peerId, deviceId);
    const link: PeerLink = this.connMgr.getOrCreate(
      peerId,
      (payload) => this.relay?.sendSignal(peerId, payload, deviceId),
      {
        onOpen: () => this.onDeviceLinkOpen(key, link),
        onClose: () => this.onLinkClose(key, link),
        onMessage: (text) => this.onLinkFrame(key, link, text),
      },
      key,
    );
    link.closeGate();
    return link;
  }

  /** A device link opens: the proof starts; sync runs once the other device has proven the identity. */
  private onDeviceLinkOpen(key: string, link: PeerLink): void {
    const device = this.deviceOf(key) ?? "?";
    this.log.webrtc.info(`data channel open with own device ${device}`);
    if (this.connMgr.get(key) !== link) return;
    this.startProof(key, link);
  }

  /** Who is at the other end of a link, for the log. */
  private linkName(key: string): string {
    const device = this.deviceOf(key);
    return device === null ? short8(key) : `own device ${device}`;
  }

  /** The proof of a link, made when it is first needed (its open event, or the other's first proof frame). */
  private proofOf(key: string, link: PeerLink): LinkProof | null {
    const existing = this.linkProofs.get(link);
    if (existing) return existing;
    const identity = this.stateValue.identity;
    if (!identity || this.connMgr.get(key) !== link) return null;
    const device = this.deviceOf(key);
    const proof = new LinkProof({
      bridge: this.deps.bridge,
      local: { peerId: identity.public_key, deviceId: this.localDeviceId() },
      remotePeerId: link.remotePeerId,
      remoteDeviceId: device ?? link.remoteDeviceId,
      role: link.polite ? "answerer" : "offerer",
      facts: {
        x25519PublicKey: this.localX25519 ?? "",
        displayName: identity.display_name ?? "",
        appVersion: APP_VERSION,
      },
      fingerprints: () => ({
        local: dtlsFingerprint(link.pc.localDescription?.sdp),
        remote: dtlsFingerprint(link.pc.remoteDescription?.sdp),
      }),
      send: (text) => link.sendProofFrame(text),
      randomBytes: this.deps.randomBytes,
    });
    this.linkProofs.set(link, proof);
    this.unprovenFrames.set(link, []);
    return proof;
  }

  /**
   * Sends our hello on an open link and gives the other end the proof
   * timeout. Without a local X25519 key this end cannot prove anything, and
   * a link it cannot prove is useless to both: closed.
   */
  private startProof(key: string, link: PeerLink): void {
    if (!this.localX25519) {
      this.log.crypto.error("failed to sign link proof — closing the link:", "no local X25519 key");
      this.closeLink(key, "own link proof could not be made");
      return;
    }
    const proof = this.proofOf(key, link);
    if (!proof) return;
    this.clearProofTimer(link);
    const timer = this.deps.timers.setTimeout(() => {
      this.proofTimers.delete(link);
      if (proof.state !== "pending" || this.connMgr.get(key) !== link || this.ended) return;
      // Silence is not an older version (that one sends its key exchange
      // first): a peer too busy to answer in time is tried again later.
      proof.abandon("no proof in time");
      this.closeLink(key, `${this.linkName(key)} did not prove itself in time`);
    }, LINK_PROOF_TIMEOUT_MS);
    this.proofTimers.set(link, timer);
    proof.start();
  }

  private clearProofTimer(link: PeerLink): void {
    const timer = this.proofTimers.get(link);
    if (timer === undefined) return;
    this.deps.timers.clearTimeout(timer);
    this.proofTimers.delete(link);
  }

  /**
   * A peer of an older version, which proves its key without binding it to
   * the connection: not linked, sent nothing, not tried again until it
   * leaves the relay.
   */
  private markLegacy(peerId: string, link: PeerLink, why: string): void {
    this.linkProofs.get(link)?.abandon(why);
    this.log.webrtc.warn(`${short8(peerId)} uses an older version that cannot be verified (${why}) — not linked`);
    const legacy = new Set(this.stateValue.legacyPeerIds);
    legacy.add(peerId);
    this.update({ legacyPeerIds: legacy });
    this.cancelRetry(peerId);
    this.dropLink(peerId);
  }

  private async onProofFrame(key: string, link: PeerLink, proof: LinkProof, frame: unknown): Promise<void> {
    const before = proof.state;
    const outcome = await proof.handle(frame);
    if (before !== "pending" || this.connMgr.get(key) !== link || link.destroyed) return;
    if (outcome !== "pending") this.clearProofTimer(link);
    const name = this.linkName(key);
    if (outcome === "failed") {
      this.unprovenFrames.delete(link);
      if (proof.reason.startsWith("signing"))
        this.log.crypto.error("failed to sign link proof — closing the link:", proof.reason);
      this.closeLink(key, `${name} failed its link proof (${proof.reason})`);
      return;
    }
    if (outcome !== "proven" || !this.unprovenFrames.has(link)) return;
    const held = this.unprovenFrames.get(link) ?? [];
    this.unprovenFrames.delete(link);
    this.retries.delete(key);
    link.openGate();
    this.connMgr.notifyConnectionsChanged();
    this.dropWant(key, "send");
    this.lastUsed.set(key, this.deps.timers.now());
    // Room for another proof.
    this.fillLinks();
    if (this.deviceOf(key) === null) {
      this.log.webrtc.info(`${name} proved its key on this link`);
      await this.onLinkProven(key, link, held);
      return;
    }
    this.log.webrtc.info(`${name} proved the identity`);
    const proven = this.deviceOf(key);
    if (proven !== null) this.deviceProven(proven);
    for (const text of held) this.dispatchDeviceFrame(key, link, text);
    const step = this.linkOpenSteps.get("sync");
    try {
      await step?.(this, link.remotePeerId, link);
    } catch (err) {
      this.log.app.error(`link-open step sync failed for own device:`, err);
    }
  }

  /** Frames a link keeps while the other's proof is being checked; at most this many. */
  private static readonly MAX_UNPROVEN_FRAMES = MAX_HELD_FRAMES;

  /**
   * Every frame of every link comes here. The proof frames go to its proof;
   * other frames pass once the other end has proven itself (on a device link
   * only the sync types). A frame sent after the other's proof arrived but
   * before its check finished is held for it; anything earlier breaks the
   * rule that the proof comes first, and is dropped. An older version's key
   * exchange marks the peer as one that cannot be verified.
   */
  private onLinkFrame(key: string, link: PeerLink, text: unknown): void {
    this.lastUsed.set(key, this.deps.timers.now());
    const name = this.linkName(key);
    const device = this.deviceOf(key);
    let type: unknown;
    let parsed: unknown;
    if (typeof text === "string" && text.length <= MAX_FRAME_SIZE) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = undefined;
      }
      type = isRecord(parsed) ? parsed.type : undefined;
    }
    if (LinkProof.isProofFrame(type)) {
      const proof = this.proofOf(key, link);
      if (proof) void this.onProofFrame(key, link, proof, parsed);
      return;
    }
    const proof = this.linkProofs.get(link);
    if (proof?.state === "proven") {
      if (device === null) {
        const waiting = this.keyStepFrames.get(link);
        if (waiting && typeof text === "string" && waiting.length < SessionController.MAX_UNPROVEN_FRAMES) {
          waiting.push(text);
          return;
        }
        if (!this.holdFrame(link, text)) this.dispatch(key, text);
        return;
      }
      if (typeof type === "string" && DEVICE_LINK_TYPES.has(type)) this.dispatchDeviceFrame(key, link, text as string);
      else this.log.webrtc.warn(`dropped a frame from ${name} that is not for sync`);
      return;
    }
    if (device === null && type === LEGACY_KEY_EXCHANGE && proof?.state !== "failed" && !proof?.heardHello) {
      this.markLegacy(key, link, "sent a key exchange instead of a link proof");
      return;
    }
    const held = this.unprovenFrames.get(link);
    if (proof?.proofReceived && proof.state === "pending" && held && typeof text === "string") {
      if (held.length < SessionController.MAX_UNPROVEN_FRAMES) {
        held.push(text);
        return;
      }
    }
    this.log.webrtc.warn(
      `dropped a ${typeof type === "string" ? `"${type.slice(0, 32)}" ` : ""}frame from ${name} before its link proof`,
    );
  }

  private dispatchDeviceFrame(key: string, link: PeerLink, text: string): void {
    this.deps.dispatcher
      .handlePeerMessage(this.handlerContext(key), link.remotePeerId, text)
      .catch((err) => this.log.webrtc.error("unhandled error in message handler:", err));
  }

  /** Whether the peer (or own device) behind a link key is still on the relay. */
  private isListed(key: string): boolean {
    const device = this.deviceOf(key);
    if (device !== null) return this.ownDevices.includes(device);
    return this.listed.has(key);
  }

  /** A new attempt at a failed link to a listed peer this side offers to. */
  private scheduleRetry(peerId: string): void {
    if (this.ended || !this.offersTo(peerId)) return;
    if (!this.isListed(peerId)) return;
    const previous = this.retries.get(peerId);
    if (previous?.timer != null) return;
    const attempt = (previous?.attempt ?? 0) + 1;
    const delay = linkRetryDelay(attempt);
    this.log.webrtc.info(`retrying link to ${short8(peerId)} in ${delay} ms`);
    const entry = { attempt, timer: null as TimerHandle | null };
    entry.timer = this.deps.timers.setTimeout(() => {
      entry.timer = null;
      if (this.ended || !this.isListed(peerId)) return;
      const device = this.deviceOf(peerId);
      if (device !== null) this.offerToDevice(device);
      else if (this.tryLink(peerId, this.wants.has(peerId)) === "full") this.scheduleRetry(peerId);
    }, delay);
    this.retries.set(peerId, entry);
  }

  /** Stops a pending attempt; the attempt count stays until a link gets through. */
  private cancelRetry(peerId: string): void {
    const entry = this.retries.get(peerId);
    if (entry?.timer != null) this.deps.timers.clearTimeout(entry.timer);
    if (entry) entry.timer = null;
  }

  private cancelRetries(): void {
    for (const peerId of this.retries.keys()) this.cancelRetry(peerId);
    this.retries.clear();
  }

  /** Closes the peer's link, if any, and runs its close steps. */
  private dropLink(peerId: string): void {
    const link = this.connMgr.get(peerId);
    if (!link) return;
    this.clearProofTimer(link);
    this.connMgr.closeAndRemove(peerId);
    this.lastUsed.delete(peerId);
    this.connMgr.notifyConnectionsChanged();
    this.runCloseSteps(peerId);
  }

  private dropAllLinks(): void {
    for (const peerId of [...this.connMgr.connections.keys()]) this.dropLink(peerId);
    this.connMgr.notifyConnectionsChanged();
  }

  private runCloseSteps(key: string): void {
    const link = this.deviceOf(key);
    if (link !== null) {
      // A device link carried sync only.
      try {
        this.linkCloseSteps.get("sync")?.(this, this.stateValue.identity?.public_key ?? key, key);
      } catch (err) {
        this.log.app.error(`link-close step sync failed for own device:`, err);
      }
      return;
    }
    const peerId = key;
    for (const [name, step] of this.linkCloseSteps.filled()) {
      try {
        step(this, peerId, peerId);
      } catch (err) {
        this.log.app.error(`link-close step ${name} failed for ${short8(peerId)}:`, err);
      }
    }
  }

  private dispatch(peerId: string, text: unknown): void {
    if (peerId === this.stateValue.identity?.public_key) {
      this.log.webrtc.warn("dropped a frame on a link keyed by our own PeerId that is no proven device link");
      return;
    }
    if (this.refusesLink(peerId)) {
      this.log.webrtc.debug(`dropped a frame from ${short8(peerId)}, whose links are refused`);
      return;
    }
    this.deps.dispatcher
      .handlePeerMessage(this.handlerContext(), peerId, text)
      .catch((err) => this.log.webrtc.error("unhandled error in message handler:", err));
  }

  /** Holds a frame that arrived before the link's first frame was handled; false when it may pass. */
  private holdFrame(link: PeerLink, text: unknown): boolean {
    const held = this.heldFrames.get(link);
    if (!held) return false;
    if (typeof text === "string" && text.length <= MAX_FRAME_SIZE) {
      try {
        const parsed: unknown = JSON.parse(text);
        if (isRecord(parsed) && parsed.type === this.firstFrameType) return false;
      } catch {
        // held like any other frame; the dispatcher rejects it once released
      }
    }
    if (held.length >= MAX_HELD_FRAMES) {
      this.log.webrtc.warn(`dropped a frame from ${short8(link.remotePeerId)} received before its key exchange`);
      return true;
    }
    held.push(text);
    return true;
  }

  private link(peerId: string): PeerLink {
    const link: PeerLink = this.connMgr.getOrCreate(
      peerId,
      (payload) =>
        this.relay?.sendSignal(peerId, {
          ...payload,
          fromDeviceId: this.localDeviceId(),
          ...(link.remoteDeviceId === null ? {} : { toDeviceId: link.remoteDeviceId }),
        }),
      {
        onTrack: (event) => this.calls?.handleTrack(peerId, event),
        onOpen: () => this.onLinkOpen(peerId, link),
        onClose: () => this.onLinkClose(peerId, link),
        onMessage: (text) => this.onLinkFrame(peerId, link, text),
      },
    );
    link.closeGate();
    if (this.firstFrameType !== null && !this.heldFrames.has(link)) this.heldFrames.set(link, []);
    return link;
  }

  /** A peer's data channel opens: the link proof starts; the open steps wait for it. */
  private onLinkOpen(peerId: string, link: PeerLink): void {
    this.log.webrtc.info(`data channel open with ${short8(peerId)}`);
    this.connMgr.notifyConnectionsChanged();
    if (this.connMgr.get(peerId) !== link) return;
    this.startProof(peerId, link);
  }

  /**
   * The peer proved its key on this link: the open steps run, the first of
   * which takes the proven key ("keyExchange"); the frames that came while the
   * proof was being checked are handled right after it.
   */
  private async onLinkProven(peerId: string, link: PeerLink, held: string[]): Promise<void> {
    if (this.firstFrameType === null) this.retries.delete(peerId);
    // Frames that come while the proven key is being taken wait for it too.
    this.keyStepFrames.set(link, held);
    const release = () => {
      this.keyStepFrames.delete(link);
      for (const text of held.splice(0)) if (!this.holdFrame(link, text)) this.dispatch(peerId, text);
    };
    // Each step runs on its own: one that fails is logged and the rest go on.
    for (const [name, step] of this.linkOpenSteps.filled()) {
      if (link.destroyed) return;
      if (name !== "keyExchange") release();
      const failed = (err: unknown) =>
        name === "groupKeys"
          ? this.log.crypto.warn("failed to redistribute group keys:", err)
          : this.log.app.error(`link-open step ${name} failed for ${short8(peerId)}:`, err);
      try {
        const result = step(this, peerId, link);
        // "groupKeys" is started in its place, then left to run alongside the later steps.
        if (name === "groupKeys") Promise.resolve(result).catch(failed);
        else await result;
      } catch (err) {
        failed(err);
      }
    }
    if (!link.destroyed) release();
  }

  private onLinkClose(peerId: string, link: PeerLink): void {
    this.log.webrtc.info(`data channel closed with ${short8(peerId)}`);
    // Only the link that closed leaves the manager, never a newer one for the same peer.
    const current = this.connMgr.get(peerId) === link;
    this.clearProofTimer(link);
    if (current) this.connMgr.delete(peerId);
    this.connMgr.notifyConnectionsChanged();
    if (!current) return;
    this.lastUsed.delete(peerId);
    this.runCloseSteps(peerId);
    this.scheduleRetry(peerId);
    // Room for another link.
    this.fillLinks();
  }
}
