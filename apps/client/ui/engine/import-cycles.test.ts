import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";

// The import-cycle rules of `make lint`, run by the project's own config on small trees
// written for each case: a change to the config that loses a rule fails here.
const ui = fileURLToPath(new URL("..", import.meta.url));
const config = join(ui, ".dependency-cruiser.mjs");
const depcruise = join(ui, "node_modules", ".bin", "depcruise");

interface Violation {
  rule: { name: string; severity: string };
  from: string;
  to: string;
}

let dir: string | null = null;
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = null;
});

/** The violations in a tree of engine/ files (path → text), as "<rule> <severity>". */
function violations(files: Record<string, string>): string[] {
  const root = mkdtempSync(join(tmpdir(), "import-cycles-"));
  dir = root;
  writeFileSync(join(root, "tsconfig.json"), JSON.stringify({ compilerOptions: { moduleResolution: "Bundler" } }));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  const run = spawnSync(depcruise, ["engine", "--config", config, "--output-type", "json"], {
    cwd: root,
    encoding: "utf8",
  });
  const result = JSON.parse(run.stdout) as { summary: { violations: Violation[] } };
  return [...new Set(result.summary.violations.map((v) => `${v.rule.name} ${v.rule.severity}`))].sort();
}

const value = (to: string) => `import { x as y } from "${to}";\nexport const x = typeof y;\n`;
const LEAF = "export type T = number;\nexport const x = 1;\n";
const typeOnly = (to: string) => `import type { T as U } from "${to}";\nexport type T = U;\nexport const x = 1;\n`;

describe("the engine imports one way", () => {
  it.each([
    ["two files importing each other", { "engine/a/one.ts": value("./two"), "engine/a/two.ts": value("./one") }],
    [
      "a circle closed by a type-only import",
      { "engine/a/one.ts": value("./two"), "engine/a/two.ts": typeOnly("./one") },
    ],
  ])("%s is an error", (_what, files) => {
    expect(violations(files)).toEqual(["no-file-cycle error"]);
  });

  it.each([
    ["by values", value],
    ["by types only", typeOnly],
  ])("two folders importing each other %s are reported", (_what, back) => {
    // No file circle: each folder's file that imports the other is not the one imported.
    const files = {
      "engine/low/l1.ts": back("../high/h2"),
      "engine/low/l2.ts": LEAF,
      "engine/high/h1.ts": value("../low/l2"),
      "engine/high/h2.ts": LEAF,
    };
    expect(violations(files)).toEqual(["no-folder-cycle warn"]);
  });

  it.each([
    [
      "a folder importing the composition root",
      { "engine/index.ts": value("./a/a"), "engine/a/a.ts": value("../index") },
      "root-on-top error",
    ],
    [
      "a top-level helper importing a folder",
      { "engine/notifier.ts": value("./a/a"), "engine/a/a.ts": "export const x = 1;\n" },
      "top-files-below error",
    ],
  ])("%s is an error", (_what, files, rule) => {
    expect(violations(files)).toContain(rule);
  });

  it("layers importing downwards, tests and test helpers from the top, are fine", () => {
    const files = {
      "engine/index.ts": value("./high/h"),
      "engine/notifier.ts": "export const x = 1;\n",
      "engine/core/c.ts": value("../notifier"),
      "engine/low/l.ts": value("../core/c"),
      "engine/high/h.ts": value("../low/l"),
      "engine/high/h.test.ts": value("../testing/t"),
      "engine/testing/t.ts": value("../index"),
      "engine/low/l.test.ts": value("../high/h"),
    };
    expect(violations(files)).toEqual([]);
  });
});
