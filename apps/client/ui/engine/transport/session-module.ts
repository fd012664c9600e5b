import type { ChangeNotifier } from "../change-notifier";
import type { CommandBridge, IdentityInfo } from "../core/bridge";
import type { LoggerFactory } from "../core/logger";
import type { Metrics } from "../core/metrics";
import type { PreferenceStore } from "../core/preferences";
import type { RandomBytes } from "../core/random";
import type { Timers } from "../core/timers";
import type { FrameHandler, LinkDirectory } from "../messaging/dispatch";
import type { AnyFrameDefinition } from "../messaging/frames";
import type { ProvenPeer } from "./link-proof";
import type { PeerLink } from "./peer-link";
import type { WebSocketConstructor } from "./relay-client";
import type { NetworkTopology, PeerSummary } from "./relay-protocol";
import type { LinkCandidateSlot, LinkCloseStep, LinkOpenStep, LoadStep, StartupStep } from "./session-steps";

/**
 * Why a feature asks for a link to a peer: the user has its conversation open,
 * or there is something to send to it (a message, a key, a request).
 */
export type LinkReason = "conversation" | "send";

/** The read side of a `ChangeNotifier`. */
export type ChangeSource = Pick<ChangeNotifier, "subscribe" | "getVersion">;
export type StopFn = () => void;

/** The relay listed the identity's other devices, or one of them proved the identity on its link. */
export type OwnDeviceEvent = { listed: readonly string[] } | { proven: string };

/** What a feature module may see and do of the running session. */
export interface SessionContext {
  readonly bridge: CommandBridge;
  readonly loggers: LoggerFactory;
  readonly metrics: Metrics;
  readonly timers: Timers;
  readonly prefs: PreferenceStore;
  readonly randomBytes: RandomBytes;
  readonly connMgr: LinkDirectory;
  /** Keys usable for encryption, by `PeerId`; the own key included. */
  readonly peerX25519Ref: Map<string, string>;
  /** Replication progress per answering device (by link key), owned by the sync feature. */
  readonly crSyncMap: Map<string, unknown>;
  /** The local store's replication site id, once read; none without the extension. */
  localSiteId(): string | null;
  identity(): IdentityInfo | null;
  /** The local X25519 public key (hex), once known. */
  localX25519(): string | null;
  peers(): readonly PeerSummary[];
  topology(): NetworkTopology | null;
  /** Sends on the peer's open link; false when there is none. */
  sendTo(peerId: string, text: string): boolean;
  isLinkOpen(peerId: string): boolean;
  /** Whether the relay lists the peer as online now, linked or not. */
  isOnline(peerId: string): boolean;
  /**
   * Asks for a link to the peer: made now when the peer is online and the
   * caps allow it, else as soon as they do. A "send" want lasts until a link
   * has proven itself.
   */
  wantLink(peerId: string, reason: LinkReason): void;
  /** The user opened the peer's conversation (null: none is open); its link is kept while it stays open. */
  conversationOpened(peerId: string | null): void;
  /** Whether `key` is a link to another device of this identity whose device proved it on that link. */
  isProvenDevice(key: string): boolean;
  /** What the other end of `link` proved on it (its key, name and version), once its proof verified. */
  provenPeer(link: PeerLink): ProvenPeer | null;
  /** Ends the peer's link as failed (its close steps run) and makes a new attempt later. */
  closeLink(peerId: string, reason: string): void;
  /** Ends the peer's link (its close steps run) and tries no other. */
  endLink(peerId: string, reason: string): void;
  /** Tries a link to a listed peer now, when this side is the one that offers. */
  linkNow(peerId: string): void;
  /** Every link holds its frames until one of `type` has been handled and `releaseFrames` is called. */
  holdFramesUntil(type: string): void;
  releaseFrames(peerId: string): void;
  /** Tells views that depend on peer keys to recompute. */
  peerKeysChanged(): void;
  isEnded(): boolean;
  /** The relay this session is logged in to, while it is. */
  relayUrl(): string | null;
  /** For connections of a feature's own (a mailbox on a relay). */
  readonly WebSocket: WebSocketConstructor;
  /**
   * Hands a frame that did not come on a link (one collected from a mailbox)
   * to the dispatch, as if `peerId` had sent it: the same checks, sender rules
   * and duplicate handling.
   */
  dispatchFrame(peerId: string, text: string): Promise<void>;
}

export type StartupFn = () => StopFn | void;
export type LoadFn = () => Promise<void> | void;
/** Runs when the peer's data channel opens; sends on `link` (texts made with `wire`). */
export type LinkOpenFn = (peerId: string, link: PeerLink) => Promise<void> | void;
/** `linkKey` is where the link was kept: the peer's id, or a device link's key. */
export type LinkCloseFn = (peerId: string, linkKey: string) => void;

/**
 * The one place a feature plugs into the session. The session orders and runs
 * the steps by their slots; which module fills a slot is not its concern.
 */
export interface ModuleRegistry {
  readonly context: SessionContext;
  /**
   * The handler of a peer frame type, with the definition the dispatch admits
   * its frames by (the feature's own; a type alone names the one in
   * `PEER_FRAMES`); unplugged at teardown.
   */
  handle<D extends AnyFrameDefinition>(frame: D | string, handler: FrameHandler<D>): void;
  onStartup(slot: StartupStep, step: StartupFn): void;
  onLoad(slot: LoadStep, step: LoadFn): void;
  onLinkOpen(slot: LinkOpenStep, step: LinkOpenFn): void;
  onLinkClose(slot: LinkCloseStep, step: LinkCloseFn): void;
  /**
   * Peers that get a link whenever they are online and there is room (the
   * feature's contacts, group members, conversations), most wanted first.
   */
  linkCandidates(slot: LinkCandidateSlot, peers: () => Iterable<string>): void;
  /** Whether the feature still needs the peer's link (a call, a transfer, queued messages): never closed as idle. */
  keepsLink(busy: (peerId: string) => boolean): void;
  /** Runs when the session ends: timers, media and subscriptions go here. */
  onTeardown(stop: StopFn): void;
  /**
   * A peer for which `refuse` answers true gets no link: this side neither
   * offers nor takes an offer, and nothing it sends is handled.
   */
  refuseLinks(refuse: (peerId: string) => boolean): void;
  /**
   * Hears the other devices of this identity: every list of them the relay
   * sends, and each one once it proved the identity on its link.
   */
  onOwnDevices(listener: (event: OwnDeviceEvent) => void): void;
}

/**
 * A feature of the engine (key pinning, messaging, contacts, ...). It keeps
 * its state itself and publishes it through `changes`; screens find it with
 * `session.feature(name)`.
 */
export interface SessionModule {
  readonly name: string;
  readonly changes?: ChangeSource;
  register(registry: ModuleRegistry): void;
}
