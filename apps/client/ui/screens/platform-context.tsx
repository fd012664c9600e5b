import { createContext, useContext, type ReactNode } from "react";
import type { CommandBridge } from "../engine/core/bridge";
import { defaultLoggers, type LoggerFactory } from "../engine/core/logger";
import { defaultPreferences, type PreferenceStore } from "../engine/core/preferences";
import { createSession } from "../engine/index";
import type { SessionController } from "../engine/transport/session-controller";
import type { HostUpdater } from "./updates/updates";

/** The one HTTP call the start screens make (the relay health check). */
export type HealthFetch = (
  url: string,
  init?: { signal?: AbortSignal },
) => Promise<{
  ok: boolean;
  status: number;
  json(): Promise<unknown>;
}>;

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

/**
 * Everything the screens take from the page besides the command bridge.
 * Tests and the preview page replace any of it.
 */
export interface ScreenPlatform {
  /** The built-in first relay (a ws or wss URL) whose health the setup screen shows. */
  defaultRelayUrl: string;
  fetch: HealthFetch;
  /** Reloads the whole UI layer; the window starts again on "/". */
  reload: () => void;
  clipboard: ClipboardLike;
  loggers: LoggerFactory;
  prefs: PreferenceStore;
  /** Builds the engine's session for the unlocked identity (not started). */
  createSession: (bridge: CommandBridge) => SessionController;
  /** The host's updater; by default the `plugin:updater` commands over the bridge. */
  updater?: (bridge: CommandBridge) => HostUpdater;
}

/**
 * The page's own platform. `ipGeoEndpoint` is the host's IP-geolocation
 * service: absent means the engine's default, empty means no lookup.
 */
export function browserPlatform(defaultRelayUrl: string, ipGeoEndpoint?: string): ScreenPlatform {
  const loggers = defaultLoggers();
  const prefs = defaultPreferences();
  return {
    defaultRelayUrl,
    fetch: (url, init) => globalThis.fetch(url, init),
    reload: () => window.location.reload(),
    clipboard: {
      writeText: (text) =>
        navigator.clipboard
          ? navigator.clipboard.writeText(text)
          : Promise.reject(new Error("clipboard not available")),
    },
    loggers,
    prefs,
    createSession: (bridge) => createSession({ bridge, prefs, loggers, defaultRelayUrl, ipGeoEndpoint }),
  };
}

const PlatformContext = createContext<ScreenPlatform | null>(null);

export function PlatformProvider({ platform, children }: { platform: ScreenPlatform; children: ReactNode }) {
  return <PlatformContext.Provider value={platform}>{children}</PlatformContext.Provider>;
}

export function usePlatform(): ScreenPlatform {
  const platform = useContext(PlatformContext);
  if (!platform) throw new Error("usePlatform must be used inside a PlatformProvider");
  return platform;
}
