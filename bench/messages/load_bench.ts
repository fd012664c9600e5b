// Message-load benchmark: the start-up load of the conversation cache, the
// way the window does it, against a raw SELECT of the same rows, all in one
// run. Figures are medians over the repeats; nothing here passes or fails.
//
//   raw SELECT           the sqlite3 shell reading every column of every row
//                        (`.timer`, in-process, no output)
//   bridge call          db_get_all_messages through `tarnwick --stdio`, from
//                        the request line to the last byte of the reply line
//   JSON.parse           the reply line into row objects
//   cache only           ConversationCache.loadAll over rows already parsed
//   whole path           ConversationCache.loadAll over the stdio bridge
//                        (every start-up call, parse included)
//   whole, first         the first whole-path load alone (after one
//                        cache-only load), nearer a window's single start-up
//
// The window reaches the core over a loopback WebSocket rather than pipes;
// the bridge call here stands for that hop.
//
// Usage: node load_bench.js TARNWICK_BINARY [ROWS] [REPEATS]
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import type { CommandBridge } from "../../apps/client/ui/engine/core/bridge";
import { LoggerFactory } from "../../apps/client/ui/engine/core/logger";
import { Metrics } from "../../apps/client/ui/engine/core/metrics";
import { MemoryPreferenceStore } from "../../apps/client/ui/engine/core/preferences";
import { newUlid } from "../../apps/client/ui/engine/core/random";
import { realTimers } from "../../apps/client/ui/engine/core/timers";
import { ConversationCache } from "../../apps/client/ui/engine/messaging/conversation-cache";
import { StdioBridge } from "../support/stdio-bridge";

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

/** Median in-process time of a SELECT reading every column of every row, from the sqlite3 shell. */
function rawSelectMs(dbPath: string, repeats: number): number | null {
  const query =
    "SELECT count(*), sum(length(id) + length(sender_peer_id) + length(sender_name) + length(recipient_peer_id)" +
    " + length(body) + timestamp + encrypted + length(message_type) + length(reply_to) + edited + edited_at" +
    " + delivered) FROM (SELECT * FROM messages ORDER BY id ASC);";
  const script = [".timer on", ...Array.from({ length: repeats }, () => query)].join("\n");
  const run = spawnSync("sqlite3", ["-readonly", dbPath], { input: script, encoding: "utf8" });
  if (run.status !== 0) {
    console.error(`sqlite3 failed: ${run.stderr || run.error}`);
    return null;
  }
  const times = [...run.stdout.matchAll(/Run Time: real ([0-9.]+)/g)].map((m) => Number(m[1]) * 1000);
  return times.length > 0 ? median(times) : null;
}

function quietCache(bridge: CommandBridge): ConversationCache {
  const silent = { debug() {}, log() {}, warn() {}, error() {} };
  const prefs = new MemoryPreferenceStore();
  return new ConversationCache({
    bridge,
    loggers: new LoggerFactory(prefs, silent),
    metrics: new Metrics(prefs),
    timers: realTimers,
    idle: () => () => {},
  });
}

async function main(): Promise<void> {
  const [binary, rowsArg, repeatsArg] = process.argv.slice(2);
  if (!binary) throw new Error("usage: load_bench TARNWICK_BINARY [ROWS] [REPEATS]");
  const rows = Number(rowsArg ?? 50_000);
  const repeats = Number(repeatsArg ?? 7);
  // On tmpfs when there is one: filling the store commits once per message,
  // and both readers find the file in the page cache either way.
  const base = existsSync("/dev/shm") ? "/dev/shm" : tmpdir();
  const dir = mkdtempSync(join(base, "tarnwick-messages-bench-"));
  try {
    let bridge = new StdioBridge(binary, dir);
    const fillStart = performance.now();
    await fill(bridge, rows);
    console.log(`(${rows} rows stored through the bridge in ${((performance.now() - fillStart) / 1000).toFixed(1)} s)`);
    await bridge.close();

    // A fresh program, as at start-up; one call first so the store is open.
    bridge = new StdioBridge(binary, dir);
    await bridge.call("db_get_deleted_message_ids");

    const callMs: number[] = [];
    const parseMs: number[] = [];
    const cacheMs: number[] = [];
    const wholeMs: number[] = [];
    let replyBytes = 0;
    let cached = 0;
    for (let r = 0; r < repeats; r++) {
      let t = performance.now();
      const line = await bridge.callRaw("db_get_all_messages");
      callMs.push(performance.now() - t);
      replyBytes = Buffer.byteLength(line);

      t = performance.now();
      const parsed = JSON.parse(line) as { result: unknown[] };
      parseMs.push(performance.now() - t);

      const inMemory: CommandBridge = {
        call: async (command) => {
          if (command === "db_get_all_messages") return parsed.result;
          return command === "db_prune_deleted_ids" ? 0 : [];
        },
      };
      const local = quietCache(inMemory);
      t = performance.now();
      await local.loadAll();
      cacheMs.push(performance.now() - t);

      const whole = quietCache(bridge);
      t = performance.now();
      await whole.loadAll();
      wholeMs.push(performance.now() - t);
      cached = whole.knownIdsForSync(A, B, []).length;
    }
    await bridge.close();
    if (cached !== rows) throw new Error(`the cache holds ${cached} of ${rows} messages`);

    const raw = rawSelectMs(join(dir, "tarnwick.db"), repeats);
    const figures: [string, number][] = [
      ["bridge call", median(callMs)],
      ["JSON.parse", median(parseMs)],
      ["cache only", median(cacheMs)],
      ["whole path", median(wholeMs)],
    ];
    console.log(`(${rows} rows, ${(replyBytes / 1e6).toFixed(1)} MB of JSON per load, median of ${repeats})`);
    if (raw !== null) console.log(`${"raw SELECT".padEnd(14)} ${raw.toFixed(1).padStart(9)} ms`);
    // A window loads once, before the engine's code is warm.
    figures.push(["whole, first", wholeMs[0]]);
    for (const [name, ms] of figures) {
      const ratio = raw ? `  ${(ms / raw).toFixed(2).padStart(7)} x raw` : "";
      console.log(`${name.padEnd(14)} ${ms.toFixed(1).padStart(9)} ms${ratio}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e: unknown) => {
  console.error(`load_bench: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
});
