import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { describe, expect, it } from "vitest";

// The lint rule that keeps React and the screens out of engine/, run on sample files
// through the project's own eslint.config.js: a change to the config that loses it fails here.
const ui = fileURLToPath(new URL("..", import.meta.url));
const eslint = new ESLint({
  cwd: ui,
  // The samples are not on disk, so there are no types to check them with; the boundary
  // rules need none.
  overrideConfig: { files: ["**/*.{ts,tsx}"], ...tseslint.configs.disableTypeChecked },
});

async function boundaryErrors(filePath: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath });
  return (result?.messages ?? [])
    .filter((m) => m.ruleId === "no-restricted-imports" || m.ruleId === "no-restricted-syntax")
    .map((m) => m.message);
}

describe("engine/ stays free of React and the screens", () => {
  it.each([
    ["react", 'import { useState } from "react";\nexport const s = useState;'],
    ["a type from react", 'import type { ReactNode } from "react";\nexport type N = ReactNode;'],
    ["react/jsx-runtime", 'import { jsx } from "react/jsx-runtime";\nexport const j = jsx;'],
    ["react-dom", 'import { flushSync } from "react-dom";\nexport const f = flushSync;'],
    ["react-dom/client", 'import { createRoot } from "react-dom/client";\nexport const c = createRoot;'],
    ["a re-export from react", 'export { useState } from "react";'],
    ["a screen", 'import { App } from "../../screens/App";\nexport const a = App;'],
    ["a screen's folder", 'import * as s from "../screens";\nexport const x = s;'],
    ["the window's entry", 'import * as m from "../main";\nexport const x = m;'],
    ["a .tsx module", 'import { Row } from "./row.tsx";\nexport const r = Row;'],
  ])("an engine module importing %s is an error", async (_what, code) => {
    const errors = await boundaryErrors("engine/messaging/sample.ts", code);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/engine\/ runs without React/);
  });

  it("a .tsx module inside engine/ is an error by itself", async () => {
    expect(await boundaryErrors("engine/messaging/sample.tsx", "export const x = 1;")).toHaveLength(1);
  });

  it("engine modules importing each other, and screens importing React, are fine", async () => {
    const engine = 'import { realTimers } from "../core/timers";\nexport const t = realTimers;';
    expect(await boundaryErrors("engine/messaging/sample.ts", engine)).toEqual([]);
    const screen = 'import { useState } from "react";\nexport const s = useState;';
    expect(await boundaryErrors("screens/sample.tsx", screen)).toEqual([]);
  });
});
