import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBridgeFromLocation, readHostConfig } from "./engine/bridge";
import { defaultLoggers } from "./engine/core/logger";
import { installCorePreferences } from "./engine/core/preferences";
import { App } from "./screens/App";

const bridge = createBridgeFromLocation();

// The host names the default relay; without an answer the built-in one is
// used. The preferences (the theme first of all) come from the core before
// the first screen reads them.
void Promise.all([
  readHostConfig(bridge),
  installCorePreferences(bridge, (key, error) =>
    defaultLoggers().get("app").warn(`preference ${key} was not saved`, error),
  ),
]).then(([config]) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App
        bridge={bridge}
        defaultRelayUrl={config?.defaultRelay || undefined}
        ipGeoEndpoint={typeof config?.ipGeoEndpoint === "string" ? config.ipGeoEndpoint : undefined}
      />
    </StrictMode>,
  );
});
