import "../assets/styles.css";
import { useEffect, useMemo, useState } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import type { CommandBridge } from "../engine/core/bridge";
import { TrackedBridge } from "../engine/core/tracked-bridge";
import { DEFAULT_RELAY_URL } from "../engine/transport/server-directory";
import { BridgeProvider } from "./bridge-context";
import { AppFrame } from "./frame/AppFrame";
import { ErrorBoundary } from "./gate/ErrorBoundary";
import { IdentityGate } from "./gate/IdentityGate";
import { LostCore, useConnectionLost } from "./gate/LostCore";
import { browserPlatform, PlatformProvider, type ScreenPlatform } from "./platform-context";
import { SetupScreen } from "./setup/SetupScreen";
import { applyStoredTheme, followSystemTheme } from "./theme";
import { UnlockScreen } from "./unlock/UnlockScreen";

export interface AppProps {
  /** The channel to the native core; without one every command fails and the gate shows nothing. */
  bridge?: CommandBridge;
  /** The built-in first relay; the setup screen shows its health. */
  defaultRelayUrl?: string;
  /** The IP-geolocation service named by the host; empty turns the lookup off. */
  ipGeoEndpoint?: string;
  /** Replaces parts of the browser platform (tests, preview). */
  platform?: Partial<ScreenPlatform>;
  /** Where the router starts; the window itself always starts on "/". */
  initialEntry?: string | { pathname: string; state?: unknown };
}

/**
 * The routes of the UI layer. The router keeps its location in memory, so a
 * reload always starts at the gate on "/" whatever address the host serves
 * the page under.
 */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<IdentityGate />}>
        <Route index element={<AppFrame />} />
      </Route>
      <Route path="/setup" element={<SetupScreen />} />
      <Route path="/unlock" element={<UnlockScreen />} />
    </Routes>
  );
}

const NO_BRIDGE: CommandBridge = {
  call: (command) => Promise.reject(new Error(`no command bridge for ${command}`)),
};

export function App({
  bridge = NO_BRIDGE,
  defaultRelayUrl = DEFAULT_RELAY_URL,
  ipGeoEndpoint,
  platform,
  initialEntry = "/",
}: AppProps) {
  const screens = useMemo<ScreenPlatform>(
    () => ({ ...browserPlatform(defaultRelayUrl, ipGeoEndpoint), ...platform }),
    [defaultRelayUrl, ipGeoEndpoint, platform],
  );
  // Before the first screen is drawn; the page itself arrives dark.
  useState(() => applyStoredTheme(screens.prefs));
  useEffect(() => followSystemTheme(screens.prefs), [screens.prefs]);
  // Counts the store writes in flight, which a relaunch after an update lets finish.
  const tracked = useMemo(() => new TrackedBridge(bridge), [bridge]);
  const lost = useConnectionLost(tracked);
  return (
    <PlatformProvider platform={screens}>
      <BridgeProvider bridge={tracked}>
        <ErrorBoundary logger={screens.loggers.get("app")}>
          {lost ? (
            <LostCore reload={screens.reload} />
          ) : (
            <MemoryRouter initialEntries={[initialEntry]}>
              <AppRoutes />
            </MemoryRouter>
          )}
        </ErrorBoundary>
      </BridgeProvider>
    </PlatformProvider>
  );
}
