import type { Logger } from "../core/logger";
import { PrefKey, type PreferenceStore } from "../core/preferences";
import { cryptoRandomBytes, uuidV4, type RandomBytes } from "../core/random";
import type { Timers } from "../core/timers";
import type { GeoPoint } from "./relay-protocol";

export const GEO_CACHE_LIFETIME_MS = 604_800_000;
export const LOCATION_TIMEOUT_MS = 4000;
export const MAX_DEVICE_POSITION_AGE_MS = 3_600_000;

/**
 * The IP-geolocation service: answers a GET with a JSON object carrying
 * `status` ("success"), `lat` and `lon`.
 */
export const IP_GEO_ENDPOINT = "https://ip-api.com/json/?fields=status,lat,lon";

/** The installation's id, sent in every "register"; made once and kept. */
export function getDeviceId(prefs: PreferenceStore, randomBytes: RandomBytes = cryptoRandomBytes): string {
  const stored = prefs.get(PrefKey.DeviceId);
  if (stored !== null) return stored;
  const id = uuidV4(randomBytes);
  prefs.set(PrefKey.DeviceId, id);
  return id;
}

function isGeoPoint(x: unknown): x is GeoPoint {
  return (
    typeof x === "object" &&
    x !== null &&
    typeof (x as GeoPoint).lat === "number" &&
    typeof (x as GeoPoint).lng === "number"
  );
}

/** The stored location unless it is older than 7 days; an entry without a numeric `ts` never expires. */
export function cachedGeo(prefs: PreferenceStore, now: number): GeoPoint | null {
  try {
    const raw = prefs.get(PrefKey.Geo);
    if (raw === null) return null;
    const entry: unknown = JSON.parse(raw);
    if (typeof entry !== "object" || entry === null) return null;
    const { geo, ts } = entry as { geo?: unknown; ts?: unknown };
    if (!isGeoPoint(geo)) return null;
    if (typeof ts === "number" && now - ts > GEO_CACHE_LIFETIME_MS) return null;
    return { lat: geo.lat, lng: geo.lng };
  } catch {
    return null;
  }
}

/** The parts of the platform's geolocation service that are used. */
export interface GeolocationLike {
  getCurrentPosition(
    success: (position: { coords: { latitude: number; longitude: number } }) => void,
    error: (err: { message: string }) => void,
    options: { enableHighAccuracy: boolean; timeout: number; maximumAge: number },
  ): void;
}

export type FetchLike = (
  url: string,
  init: { signal: AbortSignal },
) => Promise<{
  ok: boolean;
  json(): Promise<unknown>;
}>;

export interface LocateDeviceDeps {
  /** The device location service, or null when the platform has none. */
  geolocation: GeolocationLike | null;
  fetch: FetchLike;
  prefs: PreferenceStore;
  timers: Timers;
  log: Logger;
  /** The IP-geolocation service; absent: `IP_GEO_ENDPOINT`; empty: no lookup. */
  ipGeoEndpoint?: string;
}

function inRange(geo: GeoPoint): boolean {
  return geo.lat >= -90 && geo.lat <= 90 && geo.lng >= -180 && geo.lng <= 180;
}

function store(prefs: PreferenceStore, geo: GeoPoint, now: number): void {
  try {
    prefs.set(PrefKey.Geo, JSON.stringify({ geo, ts: now }));
  } catch {
    // A location that cannot be cached is still used for this session.
  }
}

/**
 * Finds the device: the platform's location service first, the IP lookup only
 * when that service exists but fails. Never rejects; no location is null.
 */
export async function locateDevice(deps: LocateDeviceDeps): Promise<GeoPoint | null> {
  const { geolocation, prefs, timers, log } = deps;
  if (!geolocation) return null;
  const outcome = await new Promise<{ geo: GeoPoint } | { error: string }>((resolve) => {
    try {
      geolocation.getCurrentPosition(
        (pos) => resolve({ geo: { lat: pos.coords.latitude, lng: pos.coords.longitude } }),
        (err) => resolve({ error: err?.message ?? "no position" }),
        { enableHighAccuracy: false, timeout: LOCATION_TIMEOUT_MS, maximumAge: MAX_DEVICE_POSITION_AGE_MS },
      );
    } catch (err) {
      resolve({ error: err instanceof Error ? err.message : String(err) });
    }
  });
  if ("geo" in outcome) {
    if (!inRange(outcome.geo)) return null;
    store(prefs, outcome.geo, timers.now());
    return outcome.geo;
  }
  log.warn("geolocation unavailable:", outcome.error);
  const geo = await ipLookup(deps);
  if (geo) store(prefs, geo, timers.now());
  return geo;
}

async function ipLookup(deps: LocateDeviceDeps): Promise<GeoPoint | null> {
  if (deps.ipGeoEndpoint === "") return null;
  const controller = new AbortController();
  const timer = deps.timers.setTimeout(() => controller.abort(), LOCATION_TIMEOUT_MS);
  try {
    const timeout = new Promise<null>((resolve) => {
      controller.signal.addEventListener("abort", () => resolve(null));
    });
    const lookup = (async () => {
      const res = await deps.fetch(deps.ipGeoEndpoint ?? IP_GEO_ENDPOINT, { signal: controller.signal });
      if (!res.ok) return null;
      const body = await res.json();
      if (typeof body !== "object" || body === null) return null;
      const { status, lat, lon } = body as Record<string, unknown>;
      if (status !== "success" || typeof lat !== "number" || typeof lon !== "number") return null;
      const geo = { lat, lng: lon };
      return inRange(geo) ? geo : null;
    })().catch(() => null);
    // The timeout also covers a body that never finishes arriving.
    return await Promise.race([lookup, timeout]);
  } finally {
    deps.timers.clearTimeout(timer);
  }
}
