import type { Logger } from "../core/logger";
import type { TimerHandle, Timers } from "../core/timers";
import { TypedEventEmitter } from "../core/typed-events";
import {
  checkRelayFrame,
  isRecord,
  type ClientFrame,
  type GeoPoint,
  type NetworkTopology,
  type PeerSummary,
} from "./relay-protocol";
import type { SignalingPayload } from "./signaling";

export const HEARTBEAT_INTERVAL_MS = 30_000;
export const HEARTBEAT_GRACE_MS = 10_000;
/** Silence after which the relay is taken for gone. */
export const HEARTBEAT_TIMEOUT_MS = HEARTBEAT_INTERVAL_MS + HEARTBEAT_GRACE_MS;
export const RECONNECT_BASE_MS = 1000;
export const RECONNECT_MAX_MS = 30_000;
/** Jitter is a whole number of milliseconds in [0, RECONNECT_JITTER_MS). */
export const RECONNECT_JITTER_MS = 500;
/**
 * A relay that sends "peer-delta" sends its network map only when asked. After
 * a change of peers ("peer-delta") or of the map ("map-changed") the client
 * asks once the change has settled: after
 * MAP_REFRESH_MIN_MS, or MAP_REFRESH_PER_PEER_MS for each peer on the last map
 * when that is longer (a map of 5000 peers is large, and every client asks),
 * plus up to half of that again at random so clients do not ask at once.
 */
export const MAP_REFRESH_MIN_MS = 2000;
export const MAP_REFRESH_PER_PEER_MS = 2;

/** The wait before asking for the map when the last one listed `peers` peers, without jitter. */
export function mapRefreshDelay(peers: number): number {
  return Math.max(MAP_REFRESH_MIN_MS, MAP_REFRESH_PER_PEER_MS * peers);
}

/** Base delay before reconnect attempt `n` (1-based), without jitter. */
export function reconnectBaseDelay(n: number): number {
  return Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** (n - 1));
}

/** The session's callbacks; all optional. */
export interface RelayHandlers {
  onConnected?(url: string): void;
  onDisconnected?(): void;
  onReconnecting?(attempt: number): void;
  onPeerList?(peers: PeerSummary[]): void;
  onPeerJoined?(peer: PeerSummary): void;
  onPeerLeft?(peerId: string): void;
  /**
   * The joins and leaves of one interval ("peer-delta"): those in `left` went,
   * then those in `joined` came. Without this handler each is passed to
   * `onPeerLeft` and `onPeerJoined` in that order.
   */
  onPeerDelta?(left: string[], joined: PeerSummary[]): void;
  /** `fromDeviceId`: the sending device, when the relay names it. */
  onSignal?(fromPeerId: string, payload: SignalingPayload, fromDeviceId?: string): void;
  /** The other devices of this identity on the relay, sent at login and on every change. */
  onDevices?(deviceIds: string[]): void;
  /**
   * `answer` sends the signed nonce on the connection that carried the
   * challenge, and drops it once that connection has been replaced or closed.
   */
  onChallenge?(nonce: string, answer: (signature: string) => void): void;
  onNetworkMap?(topology: NetworkTopology): void;
  onIceServers?(servers: unknown[]): void;
}

/** The parts of a WebSocket (RFC 6455) client the relay client uses. */
export interface WebSocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type WebSocketConstructor = new (url: string) => WebSocketLike;

const WS_OPEN = 1;

/** Where the client takes its server choice from. */
export interface ServerSource {
  listServers(): string[];
  getPreferredServer(): string | null;
}

export interface RelayClientDeps {
  servers: ServerSource;
  WebSocket: WebSocketConstructor;
  timers: Timers;
  /** Uniform in [0, 1); used for the jitter of reconnects and map requests. */
  random: () => number;
  deviceId: () => string;
  log: Logger;
}

/**
 * The relay connection's life.
 * - Idle: constructed, `connect()` not yet called.
 * - Connecting: a connection was opened and has not yet opened or closed.
 * - Connected: the open event came and "register" was sent.
 * - Waiting: closed while reconnecting is wanted; the reconnect timer runs.
 * - Stopped: closed after `disconnect()`.
 */
export enum RelayState {
  Idle = "idle",
  Connecting = "connecting",
  Connected = "connected",
  Waiting = "waiting",
  Stopped = "stopped",
}

export type RelayClientEvents = {
  stateChanged: (state: RelayState) => void;
};

/** One WebSocket connection to one relay at a time, with heartbeat and reconnect. */
export class RelayClient extends TypedEventEmitter<RelayClientEvents> {
  ws: WebSocketLike | null = null;
  heartbeatTimeout: TimerHandle | null = null;
  reconnectTimeout: TimerHandle | null = null;
  /** A pending "map-request". */
  mapRefreshTimeout: TimerHandle | null = null;
  shouldReconnect = true;
  reconnectAttempt = 0;
  serverIndex = 0;
  currentServerUrl = "";
  targetUrl: string | null = null;
  state = RelayState.Idle;
  /** Set by the relay's first "peer-list" on a connection: it routes frames only from then on. */
  private loggedIn = false;
  /** The location the relay holds for this connection (sent in "register" or a "geo-update"). */
  private announcedGeo: GeoPoint | null = null;
  /**
   * Set by the first "peer-delta" or "map-changed" on a connection: the relay
   * knows batches and "map-request" (an older relay sends neither).
   */
  private relayBatches = false;
  /** Peers on the last network map, which sets how long to wait before asking again. */
  private mapPeers = 0;

  constructor(
    readonly peerId: string,
    readonly displayName: string,
    readonly handlers: RelayHandlers,
    public geo: GeoPoint | null,
    private readonly deps: RelayClientDeps,
  ) {
    super();
  }

  connect(): void {
    const { log } = this.deps;
    this.shouldReconnect = true;
    const list = this.deps.servers.listServers();
    let url: string | undefined;
    if (this.targetUrl !== null) {
      url = this.targetUrl;
      this.targetUrl = null;
    } else if (this.serverIndex === 0) {
      const preferred = this.deps.servers.getPreferredServer();
      url = preferred !== null && list.includes(preferred) ? preferred : list[0];
    } else {
      url = list[this.serverIndex % list.length];
    }
    if (url === undefined) {
      log.warn("no server URLs available, skipping connection");
      return;
    }
    this.currentServerUrl = url;
    log.info(`connecting to ${url}`);

    let ws: WebSocketLike;
    try {
      ws = new this.deps.WebSocket(url);
    } catch (err) {
      // Only a URL handed to connectToServer() can be refused like this. No
      // close event will come, so treat it as one and move on down the list.
      log.warn(`failed to open connection to ${url}:`, err);
      this.handleClose();
      return;
    }
    this.ws = ws;
    this.setState(RelayState.Connecting);
    ws.onopen = () => {
      if (this.ws === ws) this.handleOpen();
    };
    ws.onmessage = (ev) => {
      if (this.ws === ws) this.handleMessage(ev.data);
    };
    ws.onerror = () => {
      // The close event that follows does the work.
    };
    ws.onclose = () => {
      // A connection that a newer one has replaced must not tear that one down.
      if (this.ws === ws || this.ws === null) this.handleClose();
    };
    this.resetHeartbeatTimeout();
  }

  disconnect(): void {
    this.shouldReconnect = false;
    this.ws?.close();
    this.cleanup();
    if (this.state !== RelayState.Connected && this.state !== RelayState.Connecting) {
      this.setState(RelayState.Stopped);
    }
  }

  /**
   * While waiting to reconnect, tries at once instead of at the end of the
   * wait (the person pressed "Retry now"); the count of attempts goes on, so
   * a failure waits as long as the next automatic attempt would have. False
   * when no reconnect was waiting (connected, connecting or stopped).
   */
  retryNow(): boolean {
    if (this.state !== RelayState.Waiting || !this.shouldReconnect) return false;
    if (this.reconnectTimeout !== null) this.deps.timers.clearTimeout(this.reconnectTimeout);
    this.reconnectTimeout = null;
    this.connect();
    return true;
  }

  connectToServer(url: string): void {
    this.targetUrl = url;
    const old = this.ws;
    if (old) {
      old.onmessage = null;
      old.onclose = null;
      old.onerror = null;
      old.onopen = null;
      old.close();
    }
    this.cleanup();
    this.connect();
  }

  /**
   * A new location goes to the relay at once when logged in; one found between
   * "register" and the login would be refused there ("not logged in"), so it
   * waits for the login.
   */
  updateGeo(geo: GeoPoint | null): void {
    this.geo = geo;
    if (this.loggedIn) this.announceGeo();
  }

  private announceGeo(): void {
    const geo = this.geo;
    if (!geo || geo === this.announcedGeo || !this.isOpen()) return;
    this.send({ type: "geo-update", geo });
    this.announcedGeo = geo;
  }

  sendChallengeResponse(signature: string): void {
    this.send({ type: "challenge-response", signature });
  }

  /** `targetDeviceId` addresses one device of the target (own devices); without it every device gets it. */
  sendSignal(targetPeerId: string, payload: SignalingPayload, targetDeviceId?: string): void {
    this.send(
      targetDeviceId === undefined
        ? { type: "signal", targetPeerId, payload }
        : { type: "signal", targetPeerId, targetDeviceId, payload },
    );
  }

  /** Sends while the connection is open; otherwise the frame is dropped. Nothing is queued. */
  send(frame: ClientFrame): void {
    if (!this.isOpen()) return;
    this.ws!.send(JSON.stringify(frame));
  }

  resetHeartbeatTimeout(): void {
    const { timers, log } = this.deps;
    if (this.heartbeatTimeout !== null) timers.clearTimeout(this.heartbeatTimeout);
    this.heartbeatTimeout = timers.setTimeout(() => {
      this.heartbeatTimeout = null;
      log.warn("heartbeat timeout, closing");
      this.ws?.close();
    }, HEARTBEAT_TIMEOUT_MS);
  }

  cleanup(): void {
    const { timers } = this.deps;
    if (this.heartbeatTimeout !== null) timers.clearTimeout(this.heartbeatTimeout);
    if (this.reconnectTimeout !== null) timers.clearTimeout(this.reconnectTimeout);
    if (this.mapRefreshTimeout !== null) timers.clearTimeout(this.mapRefreshTimeout);
    this.heartbeatTimeout = null;
    this.reconnectTimeout = null;
    this.mapRefreshTimeout = null;
    this.ws = null;
    this.loggedIn = false;
    this.relayBatches = false;
  }

  private isOpen(): boolean {
    return this.ws !== null && this.ws.readyState === WS_OPEN;
  }

  private setState(state: RelayState): void {
    if (this.state === state) return;
    this.state = state;
    this.emit("stateChanged", state);
  }

  private handleOpen(): void {
    this.reconnectAttempt = 0;
    this.serverIndex = 0;
    const frame: ClientFrame = {
      type: "register",
      peerId: this.peerId,
      displayName: this.displayName,
      deviceId: this.deps.deviceId(),
      batches: true,
    };
    if (this.geo) frame.geo = this.geo;
    this.loggedIn = false;
    this.announcedGeo = this.geo;
    this.send(frame);
    this.setState(RelayState.Connected);
    this.handlers.onConnected?.(this.currentServerUrl);
  }

  private handleMessage(data: unknown): void {
    const { log } = this.deps;
    let frame: unknown;
    try {
      frame = JSON.parse(data as string);
    } catch (err) {
      log.error("failed to parse server message:", err);
      return;
    }
    if (!isRecord(frame)) return;
    const check = checkRelayFrame(frame);
    if (!check.ok) {
      if (check.warning) log.warn(check.warning);
      return;
    }
    const h = this.handlers;
    const event = check.event;
    switch (event.type) {
      case "ping":
        this.send({ type: "pong" });
        this.resetHeartbeatTimeout();
        break;
      case "error":
        log.error(event.message);
        break;
      case "peer-list":
        if (!this.loggedIn) {
          this.loggedIn = true;
          this.announceGeo();
        }
        h.onPeerList?.(event.peers);
        break;
      case "peer-joined":
        h.onPeerJoined?.(event.peer);
        break;
      case "peer-left":
        h.onPeerLeft?.(event.peerId);
        break;
      case "peer-delta":
        this.relayBatches = true;
        if (h.onPeerDelta) {
          h.onPeerDelta(event.left, event.joined);
        } else {
          for (const id of event.left) h.onPeerLeft?.(id);
          for (const peer of event.joined) h.onPeerJoined?.(peer);
        }
        this.scheduleMapRefresh();
        break;
      case "map-changed":
        this.relayBatches = true;
        this.scheduleMapRefresh();
        break;
      case "signal":
        h.onSignal?.(event.fromPeerId, event.payload, event.fromDeviceId);
        break;
      case "devices":
        h.onDevices?.(event.deviceIds);
        break;
      case "challenge": {
        const ws = this.ws;
        h.onChallenge?.(event.nonce, (signature) => {
          if (ws !== null && this.ws === ws && ws.readyState === WS_OPEN) {
            ws.send(JSON.stringify({ type: "challenge-response", signature } satisfies ClientFrame));
          }
        });
        break;
      }
      case "network-map":
        this.mapPeers = event.topology.peers.length;
        h.onNetworkMap?.(event.topology);
        break;
      case "ice-servers":
        h.onIceServers?.(event.servers);
        break;
    }
  }

  /** Asks for the map after a change, unless a request is already pending. */
  private scheduleMapRefresh(): void {
    if (!this.relayBatches || this.mapRefreshTimeout !== null) return;
    const { timers, random } = this.deps;
    const delay = mapRefreshDelay(this.mapPeers);
    this.mapRefreshTimeout = timers.setTimeout(
      () => {
        this.mapRefreshTimeout = null;
        this.send({ type: "map-request" });
      },
      delay + Math.floor((random() * delay) / 2),
    );
  }

  private handleClose(): void {
    const { timers, log, random } = this.deps;
    this.cleanup();
    this.handlers.onDisconnected?.();
    if (!this.shouldReconnect) {
      this.setState(RelayState.Stopped);
      return;
    }
    this.reconnectAttempt += 1;
    const n = this.reconnectAttempt;
    const list = this.deps.servers.listServers();
    const len = Math.max(1, list.length);
    const i = Math.max(0, list.indexOf(this.currentServerUrl));
    this.serverIndex = (i + n - 1) % len;
    log.info(`will try ${list[this.serverIndex]} (attempt #${n})`);
    this.setState(RelayState.Waiting);
    this.handlers.onReconnecting?.(n);
    const jitter = Math.floor(random() * RECONNECT_JITTER_MS);
    this.reconnectTimeout = timers.setTimeout(
      () => {
        this.reconnectTimeout = null;
        this.connect();
      },
      reconnectBaseDelay(n) + jitter,
    );
  }
}
