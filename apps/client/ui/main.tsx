import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBridgeFromLocation, readHostConfig } from "./engine/bridge";
import { App } from "./screens/App";

const bridge = createBridgeFromLocation();

// The host names the default relay; without an answer the built-in one is used.
void readHostConfig(bridge).then((config) => {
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
