import { fileURLToPath } from "node:url";
import { mergeConfig } from "vite";
import base from "../../vite.config";

// Builds the preview page (a simulated core behind the real screens) for
// screenshots: npx vite build -c screens/preview/vite.preview.config.ts
const root = fileURLToPath(new URL("../..", import.meta.url));

export default mergeConfig(base, {
  root,
  build: {
    outDir: fileURLToPath(new URL("../../../../../test-artifacts/preview-dist", import.meta.url)),
    emptyOutDir: true,
    rollupOptions: { input: fileURLToPath(new URL("./index.html", import.meta.url)) },
  },
});
