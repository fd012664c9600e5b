// Sync benchmark: how long a fresh device of an identity takes to catch up
// N messages from its other device (link open to the last message in its
// conversation cache: request, frames over the data channel, merges, cache
// reloads), against applying the very same change rows with db_apply_changes
// through the bridge of another fresh store (read from the source in pages of
// 5000 and applied 10000 rows per call from a page, only the calls timed). Both in one run; the ratio is sync / apply,
// the goal at most 3. Then the other party of that conversation, a fresh
// device of another identity, gets all N through history sync (link open to
// the last message in its cache). Nothing here passes or fails.
//
// The source store is written as a device writes it over time, a few
// messages per transaction, so its change feed has many versions.
// e2e/sync-large.e2e.ts checks the same two cases for completeness.
//
// Usage: node sync_bench.js [MESSAGES]   (TARNWICK_ROOT names the checkout,
// TARNWICK_EXTENSION the replication extension)
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import {
  bridgeCall,
  openDevice,
  startRelay,
  tempDir,
  type Device,
  type RelayProcess,
} from "../../apps/client/ui/e2e/support";

const N = Number(process.argv[2] ?? 20_000);
const EXTENSION = process.env.TARNWICK_EXTENSION ?? "";
const LIMIT_MS = 600_000;
const PER_VERSION = 20;
const PAGE = 5_000;
const APPLY_BATCH = 10_000;

interface BenchPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
    connMgr: { getConnectedPeerIds(): Set<string> };
  };
}

async function waitFor(what: string, check: () => Promise<boolean>): Promise<void> {
  const deadline = Date.now() + LIMIT_MS;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen in ${LIMIT_MS / 1000} s`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function main(): Promise<void> {
  const data = tempDir("tarnwick-sync-bench-");
  const relay: RelayProcess = await startRelay();
  const open: Device[] = [];
  const device = async (name: string, relayUrl = relay.url, username = "bench"): Promise<Device> => {
    const d = await openDevice({
      relayUrl,
      username,
      dataDir: join(data.path, name),
      profileDir: join(data.path, `${name}-profile`),
      timeoutMs: 60_000,
    });
    open.push(d);
    return d;
  };
  const close = async (d: Device) => {
    await d.context.close();
    await d.host.stop();
    open.splice(open.indexOf(d), 1);
  };
  try {
    // The other party of the conversation, known before the messages are written.
    let other = await device("other", relay.url, "other");
    const otherId = other.me;
    await close(other);
    // The source device: N messages it wrote to the other party, written into its store while it is closed
    // (a peer hands over by history sync only what it wrote itself).
    let source = await device("source");
    const me = source.me;
    await close(source);
    const batches: string[] = [];
    for (let first = 1; first <= N; first += PER_VERSION) {
      const last = Math.min(N, first + PER_VERSION - 1);
      batches.push(`WITH RECURSIVE n(i) AS (SELECT ${first} UNION ALL SELECT i + 1 FROM n WHERE i < ${last})
INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, delivered)
SELECT '01KBBBB' || printf('%019d', i),
       '${me}', 'bench', '${otherId}',
       lower(hex(randomblob(80))), 1700000000000 + i, 1, 'text', '', 2 FROM n;`);
    }
    execFileSync("sqlite3", [join(data.path, "source", "tarnwick.db")], {
      input: `.load ${EXTENSION}
PRAGMA synchronous = OFF;
${batches.join("\n")}
SELECT crsql_finalize();
`,
    });
    source = await device("source");
    // The source's feed, read page by page (one reply of every row is too large to hand to a page at once).
    const changes: Array<{ dbVersion: number; seq: number }> = [];
    for (;;) {
      const last = changes.at(-1);
      const page = (await bridgeCall(source.page, source.host.token, "db_get_changes_since", {
        peerSiteId: "00",
        sinceVersion: last ? last.dbVersion : 0,
        ...(last ? { sinceSeq: last.seq } : {}),
        limit: PAGE,
      })) as Array<{ dbVersion: number; seq: number }>;
      changes.push(...page);
      if (page.length < PAGE) break;
    }

    // Baseline: the same rows applied directly to a fresh store (a device on no relay); only the calls are timed.
    const fresh = await device("baseline", "ws://127.0.0.1:9/");
    let applyMs = 0;
    for (let i = 0; i < changes.length; i += APPLY_BATCH) {
      applyMs += await fresh.page.evaluate(
        async ({ batch, token }) => {
          const ws = new WebSocket(`ws://${location.host}/bridge`, ["tarnwick-bridge", `token.${token}`]);
          await new Promise((resolve, reject) => {
            ws.onopen = resolve;
            ws.onerror = () => reject(new Error("bridge unreachable"));
          });
          const start = performance.now();
          await new Promise((resolve, reject) => {
            ws.onmessage = (e) => {
              const reply = JSON.parse(e.data);
              if (reply.error) reject(new Error(reply.error));
              else resolve(reply.result);
            };
            ws.send(JSON.stringify({ id: 1, command: "db_apply_changes", args: { changes: batch } }));
          });
          const ms = performance.now() - start;
          ws.close();
          return ms;
        },
        { batch: changes.slice(i, i + APPLY_BATCH), token: fresh.host.token },
      );
    }
    await close(fresh);

    // A fresh device of the identity joins; timed from its link to the source to the last message shown.
    const joining = await device("joining");
    await waitFor("the device link", () =>
      joining.page.evaluate(() =>
        [...(window as unknown as BenchPage).__tarnwickSession!.connMgr.getConnectedPeerIds()].some((k) => k.includes("/")),
      ),
    );
    const linkedAt = Date.now();
    await waitFor(`${N} messages on the joining device`, () =>
      joining.page.evaluate(({ n, other }) => {
        const s = (window as unknown as BenchPage).__tarnwickSession!;
        const cache = (s.feature("conversations") as { cache: { conversationMessages(a: string, b: string): unknown[] } }).cache;
        return cache.conversationMessages(s.state.identity!.public_key, other).length >= n;
      }, { n: N, other: otherId }),
    );
    const syncMs = Date.now() - linkedAt;

    // The other identity comes online with none of the conversation; history sync brings it all.
    other = await device("other", relay.url, "other");
    await waitFor("the link to the other identity", () =>
      other.page.evaluate(
        (peer) => (window as unknown as BenchPage).__tarnwickSession!.connMgr.getConnectedPeerIds().has(peer),
        me,
      ),
    );
    const otherLinkedAt = Date.now();
    await waitFor(`${N} messages at the other identity`, () =>
      other.page.evaluate(
        ({ n, peer }) => {
          const s = (window as unknown as BenchPage).__tarnwickSession!;
          const cache = (s.feature("conversations") as { cache: { conversationMessages(a: string, b: string): unknown[] } })
            .cache;
          return cache.conversationMessages(s.state.identity!.public_key, peer).length >= n;
        },
        { n: N, peer: me },
      ),
    );
    const historyMs = Date.now() - otherLinkedAt;
    console.log(`sync bench: ${N} messages, ${changes.length} change rows`);
    console.log(`  apply directly (db_apply_changes): ${applyMs.toFixed(0)} ms`);
    console.log(`  fresh device catches up:           ${syncMs} ms`);
    console.log(`  ratio sync / apply:                ${(syncMs / applyMs).toFixed(2)} (goal <= 3)`);
    console.log(`  another identity, history sync:    ${historyMs} ms`);
  } catch (err) {
    console.log(`sync bench: not measured: ${String(err)}`);
  } finally {
    for (const d of [...open]) await close(d).catch(() => {});
    await relay.stop();
    data.remove();
  }
}

void main();
