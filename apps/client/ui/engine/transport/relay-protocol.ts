import { isSignalingPayload, type SignalingPayload } from "./signaling";

export interface GeoPoint {
  lat: number;
  lng: number;
}

export interface PeerSummary {
  peerId: string;
  fingerprint: string;
  displayName: string;
  [extra: string]: unknown;
}

export interface TopologyServer {
  url: string;
  peerCount: number;
  geo: GeoPoint | null;
  version?: string;
  [extra: string]: unknown;
}

export interface TopologyPeer {
  peerId: string;
  displayName: string;
  fingerprint: string;
  serverUrl: string;
  geo: GeoPoint | null;
  [extra: string]: unknown;
}

export interface NetworkTopology {
  servers: TopologyServer[];
  peers: TopologyPeer[];
  [extra: string]: unknown;
}

/** Most entries in a peer list and in each array of a network map. */
export const MAX_RELAY_LIST_ENTRIES = 5000;

/** Frames this client sends to the relay. */
export type ClientFrame =
  /** `batches`: joins and leaves may come as "peer-delta", and the map only when asked for. */
  | { type: "register"; peerId: string; displayName: string; deviceId: string; geo?: GeoPoint; batches?: boolean }
  | { type: "challenge-response"; signature: string }
  | { type: "signal"; targetPeerId: string; targetDeviceId?: string; payload: SignalingPayload }
  | { type: "geo-update"; geo: GeoPoint }
  | { type: "pong" }
  /** Asks a relay that sends "peer-delta" for its current network map. */
  | { type: "map-request" };

export function isRecord(x: unknown): x is Record<string, unknown> {
  return typeof x === "object" && x !== null && !Array.isArray(x);
}

/** A device id as the relay accepts it at "register": 1 to 128 printable ASCII characters. */
export function isDeviceId(x: unknown): x is string {
  return typeof x === "string" && x.length > 0 && x.length <= 128 && /^[\x20-\x7e]+$/.test(x);
}

export function isPeerSummary(x: unknown): x is PeerSummary {
  return (
    isRecord(x) &&
    typeof x.peerId === "string" &&
    typeof x.fingerprint === "string" &&
    typeof x.displayName === "string"
  );
}

/** A `geo` that is present and either null or an object with number `lat` and `lng`. */
function hasGeoField(x: Record<string, unknown>): boolean {
  if (!("geo" in x)) return false;
  const geo = x.geo;
  return geo === null || (isRecord(geo) && typeof geo.lat === "number" && typeof geo.lng === "number");
}

function isTopologyServer(x: unknown): x is TopologyServer {
  return (
    isRecord(x) &&
    typeof x.url === "string" &&
    typeof x.peerCount === "number" &&
    hasGeoField(x) &&
    (x.version === undefined || typeof x.version === "string")
  );
}

function isTopologyPeer(x: unknown): x is TopologyPeer {
  return (
    isRecord(x) &&
    typeof x.peerId === "string" &&
    typeof x.displayName === "string" &&
    typeof x.fingerprint === "string" &&
    typeof x.serverUrl === "string" &&
    hasGeoField(x)
  );
}

export function isNetworkTopology(x: unknown): x is NetworkTopology {
  if (!isRecord(x)) return false;
  const { servers, peers } = x;
  return (
    Array.isArray(servers) &&
    Array.isArray(peers) &&
    servers.length <= MAX_RELAY_LIST_ENTRIES &&
    peers.length <= MAX_RELAY_LIST_ENTRIES &&
    servers.every(isTopologyServer) &&
    peers.every(isTopologyPeer)
  );
}

/** A checked relay frame, ready for its handler. */
export type RelayEvent =
  | { type: "peer-list"; peers: PeerSummary[] }
  | { type: "peer-joined"; peer: PeerSummary }
  | { type: "peer-left"; peerId: string }
  /** The joins and leaves of one interval: apply `left`, then `joined`. */
  | { type: "peer-delta"; left: string[]; joined: PeerSummary[] }
  | { type: "signal"; fromPeerId: string; fromDeviceId?: string; payload: SignalingPayload }
  | { type: "devices"; deviceIds: string[] }
  | { type: "challenge"; nonce: string }
  | { type: "ping" }
  /** The map changed: a relay that sends "peer-delta" sends it only when asked. */
  | { type: "map-changed" }
  | { type: "network-map"; topology: NetworkTopology }
  | { type: "ice-servers"; servers: unknown[] }
  | { type: "error"; message: string };

/** The outcome of checking one parsed frame. */
export type FrameCheck =
  | { ok: true; event: RelayEvent }
  /** Dropped; `warning` is the text to log, absent for a silent drop. */
  | { ok: false; warning?: string };

/** Applies the check of each relay-to-client frame type to a parsed object. */
export function checkRelayFrame(frame: Record<string, unknown>): FrameCheck {
  switch (frame.type) {
    case "peer-list": {
      const peers = frame.peers;
      if (!Array.isArray(peers) || peers.length > MAX_RELAY_LIST_ENTRIES) {
        return { ok: false, warning: "invalid peer-list payload" };
      }
      if (!peers.every(isPeerSummary)) return { ok: false, warning: "invalid peer-list entries" };
      return { ok: true, event: { type: "peer-list", peers } };
    }
    case "peer-joined":
      return isPeerSummary(frame.peer)
        ? { ok: true, event: { type: "peer-joined", peer: frame.peer } }
        : { ok: false, warning: "invalid peer-joined payload" };
    case "peer-left":
      return typeof frame.peerId === "string"
        ? { ok: true, event: { type: "peer-left", peerId: frame.peerId } }
        : { ok: false, warning: "invalid peer-left payload" };
    case "peer-delta": {
      const { left, joined } = frame;
      if (
        !Array.isArray(left) ||
        !Array.isArray(joined) ||
        left.length > MAX_RELAY_LIST_ENTRIES ||
        joined.length > MAX_RELAY_LIST_ENTRIES ||
        !left.every((id) => typeof id === "string") ||
        !joined.every(isPeerSummary)
      ) {
        return { ok: false, warning: "invalid peer-delta payload" };
      }
      return { ok: true, event: { type: "peer-delta", left: left, joined } };
    }
    case "signal": {
      if (typeof frame.fromPeerId !== "string" || !isSignalingPayload(frame.payload)) {
        return { ok: false, warning: "invalid signal payload" };
      }
      const event: RelayEvent = { type: "signal", fromPeerId: frame.fromPeerId, payload: frame.payload };
      // A relay that knows devices names the sending one; an older relay does not.
      if (isDeviceId(frame.fromDeviceId)) event.fromDeviceId = frame.fromDeviceId;
      return { ok: true, event };
    }
    case "devices": {
      const ids = frame.deviceIds;
      if (!Array.isArray(ids) || ids.length > MAX_RELAY_LIST_ENTRIES || !ids.every(isDeviceId)) {
        return { ok: false, warning: "invalid devices payload" };
      }
      return { ok: true, event: { type: "devices", deviceIds: ids } };
    }
    case "challenge":
      return typeof frame.nonce === "string"
        ? { ok: true, event: { type: "challenge", nonce: frame.nonce } }
        : { ok: false, warning: "invalid challenge payload" };
    case "ping":
      return { ok: true, event: { type: "ping" } };
    case "map-changed":
      return { ok: true, event: { type: "map-changed" } };
    case "network-map":
      return isNetworkTopology(frame.topology)
        ? { ok: true, event: { type: "network-map", topology: frame.topology } }
        : { ok: false, warning: "invalid network-map payload" };
    case "ice-servers":
      return Array.isArray(frame.servers)
        ? { ok: true, event: { type: "ice-servers", servers: frame.servers } }
        : { ok: false };
    case "error":
      return typeof frame.message === "string"
        ? { ok: true, event: { type: "error", message: frame.message } }
        : { ok: false };
    default:
      return { ok: false };
  }
}
