import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../core/preferences";
import { realTimers } from "../core/timers";
import { recordingLoggers } from "../testing/log-recorder";
import { cachedGeo, getDeviceId, locateDevice, type FetchLike, type GeolocationLike } from "./location";

const NOW = 1_700_000_000_000;
const DAY = 86_400_000;

describe("cachedGeo", () => {
  it.each([
    ["a fresh entry", { geo: { lat: 1, lng: 2 }, ts: NOW - DAY }, { lat: 1, lng: 2 }],
    ["an entry exactly 7 days old", { geo: { lat: 1, lng: 2 }, ts: NOW - 7 * DAY }, { lat: 1, lng: 2 }],
    ["an entry older than 7 days", { geo: { lat: 1, lng: 2 }, ts: NOW - 7 * DAY - 1 }, null],
    ["an entry without numeric ts", { geo: { lat: 1, lng: 2 }, ts: "old" }, { lat: 1, lng: 2 }],
    ["an entry without geo", { ts: NOW }, null],
    ["an entry with a string lat", { geo: { lat: "1", lng: 2 }, ts: NOW }, null],
    ["text that is not JSON", "{", null],
  ])("%s", (_name, stored, expected) => {
    const prefs = new MemoryPreferenceStore({
      "tarnwick:geo": typeof stored === "string" ? stored : JSON.stringify(stored),
    });
    expect(cachedGeo(prefs, NOW)).toEqual(expected);
  });
});

describe("getDeviceId", () => {
  it("makes a UUID v4 once and keeps it", () => {
    const prefs = new MemoryPreferenceStore();
    const id = getDeviceId(prefs);
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(getDeviceId(prefs)).toBe(id);
    expect(prefs.get("tarnwick:device-id")).toBe(id);
  });
});

describe("locateDevice", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  function deps(geolocation: GeolocationLike | null, fetch: FetchLike = vi.fn()) {
    const prefs = new MemoryPreferenceStore();
    const { sink, loggers } = recordingLoggers();
    return { prefs, sink, fetch, d: { geolocation, fetch, prefs, timers: realTimers, log: loggers.get("discovery") } };
  }
  const device = (lat: number, lng: number): GeolocationLike => ({
    getCurrentPosition: (ok, _err, options) => {
      expect(options).toEqual({ enableHighAccuracy: false, timeout: 4000, maximumAge: 3_600_000 });
      ok({ coords: { latitude: lat, longitude: lng } });
    },
  });
  const failing: GeolocationLike = { getCurrentPosition: (_ok, err) => err({ message: "denied" }) };
  const answer = (body: unknown, ok = true): FetchLike =>
    vi.fn(() => Promise.resolve({ ok, json: () => Promise.resolve(body) }));

  it("takes the device position at full precision and caches it", async () => {
    const { d, prefs, fetch } = deps(device(48.123456789, -180));
    expect(await locateDevice(d)).toEqual({ lat: 48.123456789, lng: -180 });
    expect(JSON.parse(prefs.get("tarnwick:geo")!)).toEqual({ geo: { lat: 48.123456789, lng: -180 }, ts: NOW });
    expect(fetch).not.toHaveBeenCalled();
  });

  it("gives nothing for latitude 91 and does not try the IP lookup", async () => {
    const { d, prefs, fetch } = deps(device(91, 0));
    expect(await locateDevice(d)).toBeNull();
    expect(prefs.get("tarnwick:geo")).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it("gives nothing without a location service", async () => {
    const { d, fetch } = deps(null);
    expect(await locateDevice(d)).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    ["a success answer", answer({ status: "success", lat: 10, lon: 20 }), { lat: 10, lng: 20 }],
    ["a failed status", answer({ status: "fail", lat: 10, lon: 20 }), null],
    ["string coordinates", answer({ status: "success", lat: "10", lon: 20 }), null],
    ["out-of-range longitude", answer({ status: "success", lat: 10, lon: 181 }), null],
    ["an HTTP error", answer({ status: "success", lat: 10, lon: 20 }, false), null],
    ["a network error", vi.fn(async () => Promise.reject(new TypeError("offline"))) as FetchLike, null],
    [
      "a body that is not JSON",
      vi.fn(() =>
        Promise.resolve({ ok: true, json: () => new Promise<unknown>((resolve) => resolve(JSON.parse("<html>"))) }),
      ) as FetchLike,
      null,
    ],
  ])("falls back to the IP lookup after a device failure: %s", async (_name, fetch, expected) => {
    const { d, prefs, sink } = deps(failing, fetch);
    expect(await locateDevice(d)).toEqual(expected);
    expect(sink.texts("warn")).toEqual(["[discovery] geolocation unavailable: denied"]);
    expect(prefs.get("tarnwick:geo") !== null).toBe(expected !== null);
  });

  it("asks the configured IP service, and none when it is configured empty", async () => {
    const fetch = answer({ status: "success", lat: 10, lon: 20 });
    const { d } = deps(failing, fetch);
    expect(await locateDevice({ ...d, ipGeoEndpoint: "https://geo.test.invalid/json" })).toEqual({ lat: 10, lng: 20 });
    expect(fetch).toHaveBeenCalledWith("https://geo.test.invalid/json", expect.anything());
    vi.mocked(fetch).mockClear();
    expect(await locateDevice({ ...d, ipGeoEndpoint: "" })).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it("gives up on the IP lookup after 4000 ms", async () => {
    let signal: AbortSignal | undefined;
    const never: FetchLike = (_url, init) => {
      signal = init.signal;
      return new Promise(() => {});
    };
    const { d } = deps(failing, never);
    let result: unknown = "pending";
    void locateDevice(d).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(3999);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeNull();
    expect(signal?.aborted).toBe(true);
  });
});
