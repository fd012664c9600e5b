import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { ContactCommand } from "./contacts/contact-book";
import { Command, CORE_COMMAND_NAMES } from "./core/bridge";
import { PrefsCommand } from "./core/preferences";
import { FileCommand } from "./files/file-transfer";
import { GroupSignatureCommand } from "./groups/group-signatures";
import { GroupCommand } from "./groups/group-store";
import { GroupCryptoCommand } from "./groups/groups";
import { MessageCommand } from "./messaging/conversation-cache";
import { KeyCommand } from "./messaging/key-pinning";

// The page names core commands in feature modules of its own; each of those names must be
// one the core answers, as its catalogue (commands.generated.ts) says. A command removed
// from the core, or misspelt here, fails this instead of failing in a running window.
const known: ReadonlySet<string> = new Set(CORE_COMMAND_NAMES);

describe("every command the page names is in the core's catalogue", () => {
  it.each([
    ["Command", Command],
    ["ContactCommand", ContactCommand],
    ["FileCommand", FileCommand],
    ["GroupCommand", GroupCommand],
    ["GroupCryptoCommand", GroupCryptoCommand],
    ["GroupSignatureCommand", GroupSignatureCommand],
    ["KeyCommand", KeyCommand],
    ["MessageCommand", MessageCommand],
    ["PrefsCommand", PrefsCommand],
  ])("%s", (_name, commands: Record<string, string>) => {
    expect(Object.values(commands).filter((command) => !known.has(command))).toEqual([]);
  });

  it("and so is every name called as a literal outside the tests", () => {
    const ui = fileURLToPath(new URL("..", import.meta.url));
    const unknown: string[] = [];
    let found = 0;
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) {
          if (!["node_modules", "dist", "e2e", "testing", "preview"].includes(entry.name)) walk(path);
        } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
          for (const match of readFileSync(path, "utf8").matchAll(/\.call\(\s*"([^"]+)"/g)) {
            const command = match[1] ?? "";
            found += 1;
            if (!command.startsWith("plugin:") && !known.has(command))
              unknown.push(`${relative(ui, path)}: ${command}`);
          }
        }
      }
    };
    for (const top of ["engine", "screens", "workers"]) walk(join(ui, top));
    expect(unknown).toEqual([]);
    // The walk found the calls at all (a moved folder would make this pass on nothing).
    expect(found).toBeGreaterThan(20);
  });
});
