import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The host serves the built files in release builds; during development the
// host points the window at this dev server instead.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 1338, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true },
  test: {
    include: ["engine/**/*.test.ts", "screens/**/*.test.tsx", "screens/**/*.test.ts", "workers/**/*.test.ts"],
    environment: "node",
  },
});
