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
import type { LinkCloseStep, LinkOpenStep, LoadStep, StartupStep } from "./session-steps";

/** The read side of a `ChangeNotifier`. */
export type ChangeSource = Pick<ChangeNotifier, "subscribe" | "getVersion">;
export type StopFn = () => void;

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
  /** Whether `key` is a link to another device of this identity whose device proved it on that link. */
  isProvenDevice(key: string): boolean;
  /** What the other end of `link` proved on it (its key, name and version), once its proof verified. */
  provenPeer(link: PeerLink): ProvenPeer | null;
  /** Ends the peer's link as failed (its close steps run) and makes a new attempt later. */
  closeLink(peerId: string, reason: string): void;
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
  /** Runs when the session ends: timers, media and subscriptions go here. */
  onTeardown(stop: StopFn): void;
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
