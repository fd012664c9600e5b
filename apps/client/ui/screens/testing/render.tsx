import { render } from "@testing-library/react";
import { vi } from "vitest";
import { LoggerFactory, type LogSink } from "../../engine/core/logger";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { DesktopAlerts } from "../../engine/alerts/alerts";
import { realTimers } from "../../engine/core/timers";
import { createSession } from "../../engine/index";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { App, type AppProps } from "../App";
import type { HealthFetch, ScreenPlatform } from "../platform-context";
import type { FakeBridge } from "../../engine/testing/fake-bridge";

export const RELAY_URL = "wss://relay.test.invalid";

export interface LogLine {
  level: keyof LogSink;
  values: unknown[];
}

export function recordingLoggers() {
  const lines: LogLine[] = [];
  const sink: LogSink = {
    debug: (...values) => lines.push({ level: "debug", values }),
    log: (...values) => lines.push({ level: "log", values }),
    warn: (...values) => lines.push({ level: "warn", values }),
    error: (...values) => lines.push({ level: "error", values }),
  };
  return { lines, loggers: new LoggerFactory(new MemoryPreferenceStore(), sink) };
}

/** A fetch that never answers: the health line stays "connecting...". */
export const pendingFetch: HealthFetch = () => new Promise(() => {});

/**
 * A platform for screen tests. Sessions are real but meet only `relay`, an
 * in-memory relay, and fake peer connections.
 */
export function testPlatform(overrides: Partial<ScreenPlatform> = {}, relay = new FakeRelay()) {
  const { lines, loggers } = recordingLoggers();
  const prefs = new MemoryPreferenceStore();
  const platform: ScreenPlatform = {
    defaultRelayUrl: RELAY_URL,
    fetch: pendingFetch,
    reload: vi.fn(),
    clipboard: { writeText: vi.fn(async () => {}) },
    loggers,
    prefs,
    createSession: (bridge) =>
      createSession({
        bridge,
        prefs,
        loggers,
        WebSocket: relay.WebSocket,
        RTCPeerConnection: FakePeerConnection,
        fetch: pendingFetch,
        geolocation: null,
        defaultRelayUrl: RELAY_URL,
        // jsdom has audio elements that never load (it plays no media).
        alerts: new DesktopAlerts({ prefs, loggers, timers: realTimers, sound: null }),
      }),
    ...overrides,
  };
  return { platform, logLines: lines };
}

/** Renders the whole app over a fake bridge, starting at `initialEntry`. */
export function renderApp(
  bridge: FakeBridge,
  options: { initialEntry?: AppProps["initialEntry"]; platform?: Partial<ScreenPlatform>; relay?: FakeRelay } = {},
) {
  const { platform, logLines } = testPlatform(options.platform, options.relay);
  const result = render(<App bridge={bridge} platform={platform} initialEntry={options.initialEntry ?? "/"} />);
  return { ...result, platform, logLines };
}

/** A bridge state in which the gate lets the user through. */
export const UNLOCKED = {
  has_identity: true,
  needs_migration: false,
  is_unlocked: true,
  get_identity_info: {
    public_key: "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff01",
    fingerprint: "eeff01",
    display_name: "alice",
  },
};
