/**
 * The engine's entry points. `createSession` builds a `SessionController`
 * from whatever pieces the caller injects and platform defaults for the rest,
 * so a page (or an end-to-end harness driving one) needs only a bridge.
 */
import { DesktopAlerts } from "./alerts/alerts";
import { CallController } from "./calls/call-controller";
import type { CommandBridge } from "./core/bridge";
import { defaultLoggers, type LoggerFactory } from "./core/logger";
import type { Metrics } from "./core/metrics";
import { defaultPreferences, type PreferenceStore } from "./core/preferences";
import { cryptoRandomBytes, type RandomBytes } from "./core/random";
import { realTimers, type Timers } from "./core/timers";
import { engineDispatcher, engineMetrics, type PeerMessageDispatcher } from "./messaging/dispatch";
import { FilesModule } from "./files/files-module";
import { ConversationsModule, messagingModules, type MessagingOptions } from "./compose/messaging";
import type { FetchLike, GeolocationLike } from "./transport/location";
import type { PeerConnectionConstructor } from "./transport/peer-link";
import type { WebSocketConstructor } from "./transport/relay-client";
import { DEFAULT_RELAY_URL, ServerDirectory } from "./transport/server-directory";
import { SessionController } from "./transport/session-controller";
import type { SessionContext, SessionModule } from "./transport/session-module";
import { ServerListModule } from "./transport/server-list-module";

export interface SessionPieces {
  bridge: CommandBridge;
  prefs?: PreferenceStore;
  loggers?: LoggerFactory;
  metrics?: Metrics;
  timers?: Timers;
  random?: () => number;
  randomBytes?: RandomBytes;
  WebSocket?: WebSocketConstructor;
  RTCPeerConnection?: PeerConnectionConstructor;
  fetch?: FetchLike;
  geolocation?: GeolocationLike | null;
  directory?: ServerDirectory;
  /** The built-in first relay; ignored when `directory` is given. */
  defaultRelayUrl?: string;
  dispatcher?: PeerMessageDispatcher;
  ipGeoEndpoint?: string;
  /** The page whose unload writes the metrics; defaults to the global scope when it takes listeners. */
  page?: Pick<EventTarget, "addEventListener" | "removeEventListener"> | null;
  /**
   * The feature modules to plug in, given the session's context; by default
   * the messaging modules (conversation cache, key pinning, chat) and calls.
   * The server list is always in.
   */
  modules?: (context: SessionContext) => SessionModule[];
  /**
   * Desktop notifications and sound for new messages, for the default
   * modules; by default the page's own, null for none.
   */
  alerts?: DesktopAlerts | null;
}

/**
 * Alerts, messaging (which raises them), then file transfer, which records
 * its offers in the conversation cache.
 */
function defaultModules(
  context: SessionContext,
  page: MessagingOptions["page"],
  alerts: DesktopAlerts | null,
): SessionModule[] {
  const modules = messagingModules(context, { page, alerts: alerts ?? undefined });
  const conversations = modules.find((m): m is ConversationsModule => m instanceof ConversationsModule);
  return [...(alerts ? [alerts] : []), ...modules, new FilesModule({ cache: conversations?.cache })];
}

function defaultPage(): Pick<EventTarget, "addEventListener" | "removeEventListener"> | null {
  const g = globalThis as Partial<EventTarget>;
  return typeof g.addEventListener === "function" && typeof g.removeEventListener === "function"
    ? (g as EventTarget)
    : null;
}

function platform<T>(name: string): T {
  const value = (globalThis as Record<string, unknown>)[name];
  if (value === undefined) throw new TypeError(`${name} is not available on this platform; inject it`);
  return value as T;
}

export function createSession(pieces: SessionPieces): SessionController {
  const prefs = pieces.prefs ?? defaultPreferences();
  const loggers = pieces.loggers ?? defaultLoggers();
  const nav = (globalThis as { navigator?: { geolocation?: GeolocationLike } }).navigator;
  const session = new SessionController({
    bridge: pieces.bridge,
    prefs,
    loggers,
    metrics: pieces.metrics ?? engineMetrics(),
    timers: pieces.timers ?? realTimers,
    random: pieces.random ?? Math.random,
    randomBytes: pieces.randomBytes ?? cryptoRandomBytes,
    WebSocket: pieces.WebSocket ?? platform<WebSocketConstructor>("WebSocket"),
    RTCPeerConnection: pieces.RTCPeerConnection ?? platform<PeerConnectionConstructor>("RTCPeerConnection"),
    fetch: pieces.fetch ?? globalThis.fetch.bind(globalThis),
    geolocation: pieces.geolocation !== undefined ? pieces.geolocation : (nav?.geolocation ?? null),
    directory:
      pieces.directory ??
      new ServerDirectory(prefs, loggers.get("discovery"), pieces.defaultRelayUrl ?? DEFAULT_RELAY_URL),
    dispatcher: pieces.dispatcher ?? engineDispatcher(),
    ipGeoEndpoint: pieces.ipGeoEndpoint,
    page: pieces.page !== undefined ? pieces.page : defaultPage(),
  });
  session.use(new ServerListModule(session.deps.directory));
  const page = session.deps.page ?? null;
  const alerts =
    pieces.alerts !== undefined ? pieces.alerts : new DesktopAlerts({ prefs, loggers, timers: session.deps.timers });
  const modules =
    pieces.modules ?? ((context: SessionContext) => [...defaultModules(context, page, alerts), new CallController()]);
  for (const module of modules(session.context)) session.use(module);
  // Media tracks of every link go to the calls module.
  const calls = session.feature<CallController>("calls");
  if (calls) session.calls = calls;
  // The pinned-key rows loaded at start carry the names last seen for each peer.
  const conversations = session.feature<ConversationsModule>("conversations");
  if (conversations) session.rememberDisplayNames = (rows) => conversations.cache.rememberDisplayNames(rows);
  return session;
}

export { DesktopAlerts, type MessageAlerts } from "./alerts/alerts";
export { CallController, type CallState } from "./calls/call-controller";
export { ChangeNotifier } from "./change-notifier";
export { type CommandBridge, type IdentityInfo } from "./core/bridge";
export { Logger, LoggerFactory, LogLevel, type LogArea } from "./core/logger";
export { Metrics, type MetricName } from "./core/metrics";
export { MemoryPreferenceStore, PrefKey, StoragePreferenceStore, type PreferenceStore } from "./core/preferences";
export { newUlid, uuidV4 } from "./core/random";
export { wire, type PeerMessage } from "./messaging/envelope";
export { DuplicateGuard } from "./messaging/duplicate-guard";
export { ChatModule } from "./messaging/chat";
export { ConversationCache, type ChatMessage, type DeliveryStatus } from "./messaging/conversation-cache";
export { KeyPinning, type KeyWarning } from "./messaging/key-pinning";
export { ConversationsModule, messagingModules } from "./compose/messaging";
export { FilesModule } from "./files/files-module";
export { FileTransferError, FileTransferManager, type Transfer } from "./files/file-transfer";
export { PeerRateLimiter } from "./messaging/rate-limiter";
export { handlePeerMessage, PeerMessageDispatcher, type HandlerContext, type SendContext } from "./messaging/dispatch";
export { PEER_FRAMES, peerFrame } from "./messaging/peer-frames";
export { defineFrame, type AnyFrameDefinition, type FrameDefinition, type FrameOf } from "./messaging/frames";
export { PeerLink, PeerLinkManager } from "./transport/peer-link";
export { TrustModule, TrustPref, type BlockedPeer, type SeenDevice, type TimelineEvent } from "./trust/trust";
export { RelayClient, RelayState } from "./transport/relay-client";
export { ServerDirectory } from "./transport/server-directory";
export { SessionController, SessionPhase } from "./transport/session-controller";
export type { ModuleRegistry, SessionContext, SessionModule } from "./transport/session-module";
