// Message-load benchmark: the start-up load of the conversation cache, the
// way the window does it, against a raw SELECT of the same rows, all in one
// run. Figures are medians over the repeats. Each part is reported on its
// own: its figures, or why it could not be measured.
//
//   raw SELECT           the sqlite3 shell reading every column of every row
//                        (`.timer`, in-process, no output)
//
// Through `tarnwick --stdio`, from Node:
//   call, records/compact  db_get_all_messages from the request line to the
//                        last byte of the reply line, in the record form and
//                        in the compact form the cache asks for
//   parse, records/compact JSON.parse of that reply line
//   cache only           ConversationCache.loadAll over the compact reply
//                        already parsed (its rows decoded and taken)
//   whole path           ConversationCache.loadAll over the stdio bridge
//                        (every start-up call, parse included)
//
// From the page, as the window does it (Debian's Chromium, the engine's
// WebSocket bridge to the built host on loopback):
//   page call, records/compact  the bridge call, the page's JSON.parse included
//   page whole, records  loadAll made to ask for the record form
//   page whole path      loadAll as the window runs it; the goal is 3x raw
//   page whole, first    the first page load alone, before the code is warm
// The page is this benchmark's own, served from loopback here and allowed on
// the host's bridge as a development server would be; Chromium opens it by
// itself, headless, and the page posts its figures back. No DevTools client
// is attached, as none is to the window: Playwright's copies every WebSocket
// message the page receives into its network log. Under it, a ready 12 MB
// message took 57 ms to arrive and parse instead of 31, and the page's whole
// path here was about 1.7 times as long.
//
// Usage: node load_bench.js TARNWICK_BINARY [ROWS] [REPEATS]
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { performance } from "node:perf_hooks";
import type { CommandBridge } from "../../apps/client/ui/engine/core/bridge";
import { newUlid } from "../../apps/client/ui/engine/core/random";
import { ConversationCache } from "../../apps/client/ui/engine/messaging/conversation-cache";
import { BROWSER_FLAGS, waitForLine } from "../../apps/client/ui/e2e/support";
import { Cases, reason, within } from "../support/cases";
import { StdioBridge } from "../support/stdio-bridge";
import { quietCache, type PageFigures } from "./page_load";

/** Filling the store, or all the loads over the stdio bridge, not done by then are reported as not measured. */
const STEP_MS = 900_000;
const A = "a1".repeat(32);
const B = "b2".repeat(32);

function median(values: number[]): number {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

/** The stored rows: a two-person conversation with encrypted bodies and mixed delivery marks. */
async function fill(bridge: StdioBridge, rows: number): Promise<string[]> {
  const ids: string[] = [];
  const start = Date.now() - rows * 1000;
  const writes: Promise<unknown>[] = [];
  for (let i = 0; i < rows; i++) {
    const id = newUlid(start + i * 1000);
    ids.push(id);
    const fromA = i % 3 !== 0;
    writes.push(
      bridge.call("db_add_message", {
        message: {
          id,
          senderPeerId: fromA ? A : B,
          senderName: fromA ? "Ann" : "Bob",
          recipientPeerId: fromA ? B : A,
          // A short text's ciphertext: 12-byte nonce, 60 bytes, 16-byte tag.
          body: "3f".repeat(88),
          timestamp: start + i * 1000,
          encrypted: true,
          messageType: "text",
          replyTo: i % 10 === 0 && i > 0 ? ids[i - 1] : "",
        },
      }),
    );
  }
  await Promise.all(writes);
  const marks: Promise<unknown>[] = [];
  for (let i = 0; i < rows; i += 1000) {
    marks.push(bridge.call("db_mark_delivered_batch", { ids: ids.slice(i, i + 1000), status: 1 + ((i / 1000) % 3) }));
  }
  await Promise.all(marks);
  return ids;
}

/** In-process times of a SELECT reading every column of every row, from the sqlite3 shell. */
function rawSelectMs(dbPath: string, repeats: number): number[] {
  const query =
    "SELECT count(*), sum(length(id) + length(sender_peer_id) + length(sender_name) + length(recipient_peer_id)" +
    " + length(body) + timestamp + encrypted + length(message_type) + length(reply_to) + edited + edited_at" +
    " + delivered) FROM (SELECT * FROM messages ORDER BY id ASC);";
  const script = [".timer on", ...Array.from({ length: repeats }, () => query)].join("\n");
  const run = spawnSync("sqlite3", ["-readonly", dbPath], { input: script, encoding: "utf8" });
  if (run.status !== 0) {
    console.error(`sqlite3 failed: ${run.stderr || run.error}`);
    return [];
  }
  return [...run.stdout.matchAll(/Run Time: real ([0-9.]+)/g)].map((m) => Number(m[1]) * 1000);
}

/**
 * The compiled CommonJS module `entry` and every module it requires by a
 * relative path, as one script for the page that sets `globalThis.__messageLoad`
 * to the entry's exports.
 */
function pageScript(entry: string): string {
  const sources = new Map<string, { source: string; deps: Record<string, string> }>();
  const visit = (file: string) => {
    if (sources.has(file)) return;
    const source = readFileSync(file, "utf8");
    const deps: Record<string, string> = {};
    sources.set(file, { source, deps });
    for (const [, specifier] of source.matchAll(/require\("([^"]+)"\)/g)) {
      if (!specifier.startsWith(".")) throw new Error(`${file}: the page has no module ${specifier}`);
      const base = resolve(dirname(file), specifier);
      deps[specifier] = existsSync(`${base}.js`) ? `${base}.js` : join(base, "index.js");
      visit(deps[specifier]);
    }
  };
  visit(entry);
  const defs = [...sources].map(
    ([file, { source, deps }]) =>
      `${JSON.stringify(file)}: [function (require, module, exports) {\n${source}\n}, ${JSON.stringify(deps)}]`,
  );
  return `(() => {
  const defs = {${defs.join(",\n")}};
  const loaded = {};
  const load = (file) => {
    if (loaded[file]) return loaded[file].exports;
    const module = { exports: {} };
    loaded[file] = module;
    defs[file][0]((specifier) => load(defs[file][1][specifier]), module, module.exports);
    return module.exports;
  };
  globalThis.__messageLoad = load(${JSON.stringify(entry)});
})()`;
}

/**
 * The page's figures: Chromium on this benchmark's page, loading the cache
 * from the built host's bridge over `dir`.
 */
async function pageFigures(binary: string, dir: string, repeats: number): Promise<PageFigures> {
  const waitMs = Number(process.env.BENCH_PAGE_WAIT_MS ?? 300_000);
  const page = `<!doctype html><meta charset="utf-8"><title>message load</title><script>
${pageScript(join(__dirname, "page_load.js"))};
(async () => {
  const session = new URLSearchParams(location.hash.slice(1));
  let figures;
  try {
    const load = globalThis.__messageLoad;
    figures = await load.measure(session.get("bridge"), session.get("token"), ${repeats}, ${JSON.stringify(A)}, ${JSON.stringify(B)});
  } catch (e) {
    figures = { error: String((e && e.stack) || e) };
  }
  await fetch("/figures", { method: "POST", body: JSON.stringify(figures) });
})();
</script>`;
  let settle!: { resolve: (f: PageFigures) => void; reject: (e: Error) => void };
  const posted = new Promise<PageFigures>((resolveFigures, reject) => (settle = { resolve: resolveFigures, reject }));
  const server = createServer((request, response) => {
    if (request.method === "POST" && request.url === "/figures") {
      let body = "";
      request.on("data", (d: Buffer) => (body += d.toString()));
      request.on("end", () => {
        response.end();
        const figures = JSON.parse(body) as PageFigures & { error?: string };
        if (figures.error) settle.reject(new Error(`the page failed: ${figures.error}`));
        else settle.resolve(figures);
      });
    } else if (request.method === "GET" && request.url === "/") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end(page);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise<void>((listening) => server.listen(0, "127.0.0.1", listening));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const profile = mkdtempSync(join(tmpdir(), "tarnwick-messages-chromium-"));
  let host: ChildProcess | null = null;
  let browser: ChildProcess | null = null;
  try {
    // Nothing past loopback: a closed relay port, no IP lookup.
    host = spawn(
      binary,
      ["--no-window", "--port", "0", "--relay", "ws://127.0.0.1:9/", "--ip-geo-endpoint", "", "--dev-server", origin],
      { env: { ...process.env, TARNWICK_DATA_DIR: dir }, stdio: ["ignore", "pipe", "pipe"] },
    );
    const [url] = await waitForLine(host, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}&bridge=\S+$/, "host");
    // The page's console goes to standard error, to name what went wrong.
    browser = spawn(
      "/usr/bin/chromium",
      ["--headless", ...BROWSER_FLAGS, "--enable-logging=stderr", `--user-data-dir=${profile}`, url],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    let pageConsole = "";
    browser.stderr?.on("data", (d: Buffer) => {
      for (const line of d.toString().split("\n")) if (line.includes(":CONSOLE")) pageConsole += `${line}\n`;
    });
    const failed = (why: string) => new Error(`${why}${pageConsole ? `; the page's console:\n${pageConsole}` : ""}`);
    const exited = new Promise<never>((_, reject) =>
      browser!.on("exit", (code) => reject(failed(`chromium exited with ${code} before the page's figures`))),
    );
    const late = new Promise<never>((_, reject) =>
      setTimeout(() => reject(failed(`no figures from the page within ${waitMs / 1000} s`)), waitMs).unref(),
    );
    return await Promise.race([posted, exited, late]);
  } finally {
    browser?.kill("SIGTERM");
    host?.kill("SIGTERM");
    await Promise.all(
      [browser, host].map((child) =>
        child && child.exitCode === null && child.signalCode === null
          ? new Promise((gone) => child.once("exit", gone))
          : null,
      ),
    );
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function main(): Promise<void> {
  const [binary, rowsArg, repeatsArg] = process.argv.slice(2);
  if (!binary) throw new Error("usage: load_bench TARNWICK_BINARY [ROWS] [REPEATS]");
  const rows = Number(rowsArg ?? 50_000);
  const repeats = Number(repeatsArg ?? 7);
  const cases = new Cases("messages");
  // On tmpfs when there is one: filling the store commits once per message,
  // and both readers find the file in the page cache either way.
  const base = existsSync("/dev/shm") ? "/dev/shm" : tmpdir();
  const dir = mkdtempSync(join(base, "tarnwick-messages-bench-"));
  try {
    const filled = await cases.run("set-up (the store filled through the bridge)", async () => {
      const bridge = new StdioBridge(binary, dir);
      try {
        const fillStart = performance.now();
        await within("filling the store", fill(bridge, rows), STEP_MS);
        console.log(`(${rows} rows stored through the bridge in ${((performance.now() - fillStart) / 1000).toFixed(1)} s)`);
      } finally {
        await bridge.close();
      }
      return true;
    });
    if (!filled) return;

    // The baseline is measured before and after the loads, so that it sees the
    // same changes of the machine's load as they do.
    const rawTimes = rawSelectMs(join(dir, "tarnwick.db"), repeats);

    const measured = await cases.run("stdio bridge, from Node", async () => {
      // A fresh program, as at start-up; one call first so the store is open.
      const bridge = new StdioBridge(binary, dir);
      try {
        return await within("the loads over the stdio bridge", loads(bridge), STEP_MS);
      } finally {
        await bridge.close();
      }
    });

    const page = await cases.run("from the page", async () => {
      const page = await pageFigures(binary, dir, repeats);
      if (page.cached !== rows) throw new Error(`the page's cache holds ${page.cached} of ${rows} messages`);
      return page;
    });

    rawTimes.push(...rawSelectMs(join(dir, "tarnwick.db"), repeats));
    const raw = rawTimes.length > 0 ? median(rawTimes) : null;
    if (raw === null) cases.fail("raw SELECT", new Error("the sqlite3 shell gave no timings"));
    const line = (name: string, ms: number) => {
      const ratio = raw ? `  ${(ms / raw).toFixed(2).padStart(7)} x raw` : "";
      console.log(`${name.padEnd(20)} ${ms.toFixed(1).padStart(9)} ms${ratio}`);
    };
    if (measured) {
      console.log(
        `(${rows} rows; ${(measured.recordBytes / 1e6).toFixed(1)} MB of JSON per load in the record form, ` +
          `${(measured.compactBytes / 1e6).toFixed(1)} MB in the compact form; median of ${repeats})`,
      );
    }
    if (raw !== null) console.log(`${"raw SELECT".padEnd(20)} ${raw.toFixed(1).padStart(9)} ms`);
    if (measured) {
      const { node } = measured;
      console.log("stdio bridge, from Node:");
      line("call, records", median(node.callRecords));
      line("call, compact", median(node.callCompact));
      line("parse, records", median(node.parseRecords));
      line("parse, compact", median(node.parseCompact));
      line("cache only", median(node.cache));
      line("whole path", median(node.whole));
    }
    if (page) {
      console.log("from the page (Chromium, the host's WebSocket bridge):");
      line("page call, records", median(page.callRecords));
      line("page call, compact", median(page.callCompact));
      line("page whole, records", median(page.wholeRecords));
      line("page whole path", median(page.whole));
      // A window loads once, before the engine's code is warm.
      line("page whole, first", page.whole[0]);
    }
  } catch (error) {
    cases.fail("the run", error);
  } finally {
    rmSync(dir, { recursive: true, force: true });
    cases.finish();
  }

  /** The loads over a fresh program's stdio bridge, `repeats` times each. */
  async function loads(bridge: StdioBridge) {
    await bridge.call("db_get_deleted_message_ids");
    const node = {
      callRecords: [] as number[],
      callCompact: [] as number[],
      parseRecords: [] as number[],
      parseCompact: [] as number[],
      cache: [] as number[],
      whole: [] as number[],
    };
    let recordBytes = 0;
    let compactBytes = 0;
    let cached = 0;
    for (let r = 0; r < repeats; r++) {
      let t = performance.now();
      const records = await bridge.callRaw("db_get_all_messages");
      node.callRecords.push(performance.now() - t);
      recordBytes = Buffer.byteLength(records);

      t = performance.now();
      JSON.parse(records);
      node.parseRecords.push(performance.now() - t);

      t = performance.now();
      const compact = await bridge.callRaw("db_get_all_messages", { form: "compact" });
      node.callCompact.push(performance.now() - t);
      compactBytes = Buffer.byteLength(compact);

      t = performance.now();
      const parsed = JSON.parse(compact) as { result: unknown };
      node.parseCompact.push(performance.now() - t);

      const inMemory: CommandBridge = {
        call: async (command) => {
          if (command === "db_get_all_messages") return parsed.result;
          return command === "db_prune_deleted_ids" ? 0 : [];
        },
      };
      const local = quietCache(inMemory);
      t = performance.now();
      await local.loadAll();
      node.cache.push(performance.now() - t);

      const whole = quietCache(bridge);
      t = performance.now();
      await whole.loadAll();
      node.whole.push(performance.now() - t);
      cached = whole.knownIdsForSync(A, B, []).length;
    }
    if (cached !== rows) throw new Error(`the cache holds ${cached} of ${rows} messages`);
    return { node, recordBytes, compactBytes };
  }
}

main().catch((error: unknown) => {
  console.log(`messages: the run: not measured: ${reason(error)}`);
  process.exit(1);
});
