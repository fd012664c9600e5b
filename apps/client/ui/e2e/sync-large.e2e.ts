// A conversation of 20,000 messages reaches, completely, the other party of
// the conversation through history sync, and a fresh device of the same
// identity through replication. Real relay, real hosts with the real
// replication extension, Chromium. bench/sync times both.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  eventually,
  EXTENSION,
  openDevice,
  startRelay,
  tempDir,
  type Device,
  UI_DIST,
  type RelayProcess,
} from "./support";

const N = 20_000;
const SYNC_MS = 120_000;
/** Messages written per transaction in the fixture: a store's versions grow as messages are written over time. */
const PER_VERSION = 20;

interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: { state: { identity: { public_key: string } | null }; feature(name: string): unknown };
}

describe("a conversation of 20,000 messages", () => {
  const data = tempDir();
  let relay: RelayProcess;
  const devices: Device[] = [];

  async function open(name: string, username = name): Promise<Device> {
    const d = await openDevice({
      relayUrl: relay.url,
      username,
      dataDir: join(data.path, name, "store"),
      profileDir: join(data.path, name, "profile"),
      hostArgs: ["--ui-dir", UI_DIST],
    });
    devices.push(d);
    return d;
  }

  async function close(d: Device): Promise<void> {
    await d.context.close();
    expect((await d.host.stop()).code).toBe(0);
    devices.splice(devices.indexOf(d), 1);
  }

  /** How many messages of the conversation with `peerId` the device's cache holds. */
  const held = (d: Device, peerId: string) =>
    d.page.evaluate((peerId) => {
      const s = (window as unknown as PageProbe).__tarnwickSession!;
      const cache = (s.feature("conversations") as { cache: { conversationMessages(a: string, b: string): unknown[] } })
        .cache;
      return cache.conversationMessages(s.state.identity!.public_key, peerId).length;
    }, peerId);

  const waitHeld = (d: Device, peerId: string) =>
    eventually(async () => (await held(d, peerId)) >= N, `all ${N} messages of the conversation`, SYNC_MS);

  let lea: Device;
  let maxId = "";

  beforeAll(async () => {
    relay = await startRelay();
    // max's id; max stays away until the second case.
    const max = await open("max", "max");
    maxId = max.me;
    await close(max);
    // lea holds the whole conversation with max, written into its store while it is closed: all of it
    // lea's own words, since a peer hands over only what it wrote (max's own come back only from max's devices).
    lea = await open("lea", "lea");
    const leaId = lea.me;
    await close(lea);
    // lea's own messages were delivered long ago; none is waiting to be sent.
    const batches: string[] = [];
    for (let first = 1; first <= N; first += PER_VERSION) {
      const last = Math.min(N, first + PER_VERSION - 1);
      batches.push(`WITH RECURSIVE n(i) AS (SELECT ${first} UNION ALL SELECT i + 1 FROM n WHERE i < ${last})
INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, delivered)
SELECT '01KBBBB' || printf('%019d', i),
       '${leaId}', 'x', '${maxId}',
       'v1:' || lower(hex(randomblob(80))), 1700000000000 + i, 1, 'text', '', 2 FROM n;`);
    }
    execFileSync("sqlite3", [join(data.path, "lea", "store", "tarnwick.db")], {
      input: `.load ${EXTENSION}
PRAGMA synchronous = OFF;
${batches.join("\n")}
SELECT crsql_finalize();
`,
    });
    lea = await open("lea", "lea");
    expect(await held(lea, maxId)).toBe(N);
  }, 180_000);

  afterAll(async () => {
    for (const d of [...devices]) await close(d);
    await relay?.stop();
    data.remove();
  }, 60_000);

  it(
    "reaches the other identity whole through history sync",
    async () => {
      const started = Date.now();
      const max = await open("max");
      await waitHeld(max, lea.me);
      console.log(`20,000 messages to the other identity: ${Date.now() - started} ms`);
      await close(max);
    },
    SYNC_MS + 60_000,
  );

  it(
    "reaches a fresh device of the same identity whole through replication",
    async () => {
      const started = Date.now();
      const desk = await open("lea-desk", "lea");
      expect(desk.me).toBe(lea.me);
      await waitHeld(desk, maxId);
      console.log(`20,000 messages to a fresh device of the identity: ${Date.now() - started} ms`);
    },
    SYNC_MS + 60_000,
  );
});
