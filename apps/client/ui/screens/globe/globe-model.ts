import type { GeoPoint, NetworkTopology } from "../../engine/transport/relay-protocol";
import { plural } from "../plural";

/** What a marker stands for; "local-peer" is this device's own identity. */
export type MarkerKind = "server" | "local-peer" | "remote-peer";

export interface GlobeMarker {
  lat: number;
  lng: number;
  /** Tooltip text: always drawn as text, never parsed as markup. */
  label: string;
  kind: MarkerKind;
  /** "srv-" + the server URL, or "peer-" + the PeerId. */
  id: string;
  /** The server URL or the PeerId handed to the click callback. */
  targetId: string;
}

export type ArcKind = "peer-server" | "federation";

export interface GlobeArc {
  startLat: number;
  startLng: number;
  endLat: number;
  endLng: number;
  kind: ArcKind;
}

export interface GlobeModel {
  markers: GlobeMarker[];
  arcs: GlobeArc[];
  /** Where the own peer is drawn, or its relay when it reported no location; null when neither is known. */
  localGeo: GeoPoint | null;
}

export interface ArcStyle {
  color: string;
  dashLength: number;
  dashGap: number;
  stroke: number;
  dashAnimateMs: number;
}

export const ARC_STYLES: Record<ArcKind, ArcStyle> = {
  federation: { color: "#f59e0b88", dashLength: 0.4, dashGap: 0.2, stroke: 0.5, dashAnimateMs: 2000 },
  "peer-server": { color: "#3b82f644", dashLength: 0.6, dashGap: 0.3, stroke: 0.3, dashAnimateMs: 2000 },
};

/**
 * Lines between relays grow with the square of their number; past this many
 * only the nearest pairs in the map's order are drawn (a full mesh up to 25
 * relays), so a large federation cannot stall the page.
 */
export const MAX_FEDERATION_ARCS = 300;

/**
 * A reported position that can be drawn: finite degrees within the globe's
 * range. Anything else counts as no location at all.
 */
export function usableGeo(geo: GeoPoint | null | undefined): GeoPoint | null {
  if (!geo) return null;
  const { lat, lng } = geo;
  if (typeof lat !== "number" || typeof lng !== "number") return null;
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) return null;
  if (lat < -90 || lat > 90 || lng < -180 || lng > 180) return null;
  return { lat, lng };
}

/**
 * Offsets in degrees (each within ±0.25) that keep peers reporting the same
 * place apart, derived from the PeerId alone so every client draws them alike.
 */
export function spreadOffsets(peerId: string): { dlat: number; dlng: number } {
  let h = 0;
  for (let i = 0; i < peerId.length; i++) h = (Math.imul(31, h) + peerId.charCodeAt(i)) >>> 0;
  return {
    dlat: ((h % 256) / 255 - 0.5) * 0.5,
    dlng: ((Math.floor(h / 256) % 256) / 255 - 0.5) * 0.5,
  };
}

function serverLabel(url: string, peerCount: number): string {
  return `${url.replace(/^wss?:\/\//, "")} (${plural(peerCount, "peer")})`;
}

/**
 * Pairs of relay indexes to connect: every pair when they fit under the cap,
 * otherwise neighbours in the map's order first (i with i+1, then i+2, ...),
 * so every relay keeps a line before any gets a second one.
 */
export function federationPairs(count: number, cap = MAX_FEDERATION_ARCS): Array<[number, number]> {
  const pairs: Array<[number, number]> = [];
  if ((count * (count - 1)) / 2 <= cap) {
    for (let i = 0; i < count; i++) for (let j = i + 1; j < count; j++) pairs.push([i, j]);
    return pairs;
  }
  for (let step = 1; step < count; step++) {
    for (let i = 0; i + step < count; i++) {
      if (pairs.length >= cap) return pairs;
      pairs.push([i, i + step]);
    }
  }
  return pairs;
}

/** The markers, lines and own position for one network map, seen by `localPeerId`. */
export function buildGlobeModel(topology: NetworkTopology, localPeerId: string): GlobeModel {
  const markers: GlobeMarker[] = [];
  const arcs: GlobeArc[] = [];
  let localGeo: GeoPoint | null = null;
  const serverAt = new Map<string, GeoPoint>();

  for (const server of topology.servers) {
    const geo = usableGeo(server.geo);
    // A relay listed twice is drawn once.
    if (!geo || serverAt.has(server.url)) continue;
    serverAt.set(server.url, geo);
    markers.push({
      lat: geo.lat,
      lng: geo.lng,
      label: serverLabel(server.url, server.peerCount),
      kind: "server",
      id: `srv-${server.url}`,
      targetId: server.url,
    });
  }

  for (const peer of topology.peers) {
    const own = peer.peerId === localPeerId;
    const relay = serverAt.get(peer.serverUrl);
    const geo = usableGeo(peer.geo);
    if (!geo) {
      if (own && relay) localGeo = relay;
      continue;
    }
    const { dlat, dlng } = spreadOffsets(peer.peerId);
    const at = { lat: geo.lat + dlat, lng: geo.lng + dlng };
    if (own) localGeo = at;
    markers.push({
      ...at,
      label: `${peer.displayName} (${peer.fingerprint})`,
      kind: own ? "local-peer" : "remote-peer",
      id: `peer-${peer.peerId}`,
      targetId: peer.peerId,
    });
    if (relay)
      arcs.push({ startLat: at.lat, startLng: at.lng, endLat: relay.lat, endLng: relay.lng, kind: "peer-server" });
  }

  const located = [...serverAt.values()];
  for (const [i, j] of federationPairs(located.length)) {
    const a = located[i];
    const b = located[j];
    if (a && b) arcs.push({ startLat: a.lat, startLng: a.lng, endLat: b.lat, endLng: b.lng, kind: "federation" });
  }

  return { markers, arcs, localGeo };
}

export interface PointOfView {
  lat: number;
  lng: number;
  altitude: number;
}

export const FLIGHT_MS = 1300;
export const FLIGHT_ALTITUDE = 0.8;
/** The altitude assumed when the camera's has not been set. */
export const UNSET_ALTITUDE = 0.9;

/** A camera view with every missing or unusable value replaced by its default. */
export function currentView(pov: Partial<PointOfView> | null | undefined): PointOfView {
  const pick = (x: unknown, fallback: number) => (typeof x === "number" && Number.isFinite(x) ? x : fallback);
  return { lat: pick(pov?.lat, 0), lng: pick(pov?.lng, 0), altitude: pick(pov?.altitude, UNSET_ALTITUDE) };
}

/**
 * The camera `elapsedMs` into the flight from `from` to `to`: eased out
 * cubically, longitude always turning east; exactly `to` once the time is up.
 */
export function flightView(from: PointOfView, to: PointOfView, elapsedMs: number, durationMs = FLIGHT_MS): PointOfView {
  const t = Math.min(1, Math.max(0, elapsedMs / durationMs));
  if (t >= 1) return { ...to };
  const e = 1 - (1 - t) ** 3;
  const east = (((to.lng - from.lng) % 360) + 360) % 360;
  return {
    lat: from.lat + (to.lat - from.lat) * e,
    lng: from.lng + east * e,
    altitude: from.altitude + (to.altitude - from.altitude) * e,
  };
}
