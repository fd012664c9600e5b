import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";

// A class Tailwind does not know draws nothing and fails silently: the open
// conversation's row once used "bg-accent", which the theme never defined,
// and looked like every other row. Every colour, border and ring class the
// screens write must come out of the page's own stylesheet.

const UI = join(__dirname, "..");
const STYLES = join(UI, "assets/styles.css");

/** The utilities whose names carry a colour (or a size the same prefix shares). */
const COLOURED =
  /^(?:[a-z0-9-]+(?:-\[[^\]]*\])?:)*!?-?(?:bg|text|border(?:-[trblxyse])?|ring(?:-offset)?|outline|fill|stroke|divide|from|via|to|shadow|accent|caret|decoration|placeholder)-[a-z][a-z0-9.-]*(?:\/\d+)?$/;

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "preview") out.push(...sourceFiles(path));
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && entry.name !== "test-setup.ts") {
      out.push(path);
    }
  }
  return out;
}

/** Every class-like word in the string literals of the screens, with where it was seen. */
function usedClasses(): Map<string, string> {
  const used = new Map<string, string>();
  for (const file of sourceFiles(join(UI, "screens"))) {
    const text = readFileSync(file, "utf8");
    for (const literal of text.matchAll(/"([^"\n]*)"|'([^'\n]*)'|`([^`]*)`/g)) {
      const body = (literal[1] ?? literal[2] ?? literal[3] ?? "").replace(/\$\{[^}]*\}/g, " ");
      for (const word of body.split(/\s+/)) {
        if (COLOURED.test(word) && !used.has(word)) used.set(word, relative(UI, file));
      }
    }
  }
  return used;
}

/** The page's stylesheet as the build compiles it (the fonts left out). */
async function pageCompiler() {
  const css = readFileSync(STYLES, "utf8");
  const tailwind = join(UI, "node_modules/tailwindcss/index.css");
  return compile(css, {
    base: join(UI, "assets"),
    loadStylesheet: (id, base) =>
      Promise.resolve(
        id === "tailwindcss"
          ? { path: tailwind, base, content: readFileSync(tailwind, "utf8") }
          : { path: id, base, content: "" },
      ),
  });
}

describe("theme classes", () => {
  it("every colour, border and ring class the screens use exists in the built stylesheet", async () => {
    const used = usedClasses();
    // The scan finds the classes it is meant to (a sample of kinds).
    for (const known of ["bg-background", "text-muted-foreground", "border-border"]) expect(used.has(known)).toBe(true);
    const compiler = await pageCompiler();
    let size = compiler.build([]).length;
    const missing: string[] = [];
    for (const [name, file] of used) {
      const next = compiler.build([name]).length;
      if (next === size) missing.push(`${name} (${file})`);
      size = next;
    }
    expect(missing).toEqual([]);
  });

  it("an undefined theme colour is caught", async () => {
    const compiler = await pageCompiler();
    const size = compiler.build(["bg-background-accent"]).length;
    expect(compiler.build(["bg-accent"]).length).toBe(size);
    expect(compiler.build(["hover:bg-accent"]).length).toBe(size);
  });
});
