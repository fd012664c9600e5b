import { existsSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The globe's earth picture comes from Debian's xplanet-images (NASA imagery,
// free to ship; installed by scripts/install-deps.sh) and is built into the
// program like any other asset.
const EARTH_TEXTURE = process.env.TARNWICK_EARTH_TEXTURE || "/usr/share/xplanet/images/earth.jpg";
if (!existsSync(EARTH_TEXTURE)) {
  throw new Error(
    `the earth texture ${EARTH_TEXTURE} is missing: install xplanet-images (make apt) or set TARNWICK_EARTH_TEXTURE`,
  );
}

/** `@earth-texture?url` is the texture's URL in the built program. */
function earthTexture(): Plugin {
  return {
    name: "tarnwick-earth-texture",
    enforce: "pre",
    resolveId: (id) => (id === "@earth-texture?url" ? `${EARTH_TEXTURE}?url` : undefined),
  };
}

// The host serves the built files in release builds; during development the
// host points the window at this dev server instead.
export default defineConfig({
  plugins: [earthTexture(), react(), tailwindcss()],
  server: { port: 1338, strictPort: true, host: "127.0.0.1", fs: { allow: [".", EARTH_TEXTURE] } },
  build: { outDir: "dist", emptyOutDir: true },
  test: {
    include: ["engine/**/*.test.ts", "screens/**/*.test.tsx", "screens/**/*.test.ts", "workers/**/*.test.ts"],
    environment: "node",
    setupFiles: ["screens/test-setup.ts"],
    // Screen tests type and click as a user would; on a busy two-core machine
    // one of them can take several seconds, and its speed is not what it checks.
    testTimeout: 30_000,
  },
});
