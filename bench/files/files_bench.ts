// File transfer benchmark between two real clients (relay, two hosts, two
// Chromium pages) on loopback, all in one run. Nothing here passes or fails.
//
//   transfer  FilesModule.sendFileOffer, accepted at once by the receiver,
//             until the receiver has saved the file: reads through the
//             bridge, chunk frames with flow control, the receiver's checks
//             and its part-file writes through its bridge
//   raw       as many frames of a chunk frame's size on a second data
//             channel of the same RTCPeerConnection, kept at most 4 MiB
//             queued (more than the engine ever queues: the most the channel
//             carries); no engine code on either side. Half of it runs before
//             the transfer and half after, so that a change in the machine's
//             load during the run weighs on both figures alike
//   chat      sendChatMessage until "delivered", one every 100 ms, during the
//             raw sends and the transfer alike (so both share the same
//             conditions), and on the idle link once it has settled (a few
//             round trips first: right after the link opens, its set-up
//             exchanges hold the first messages back)
//   memory    the receiver's peak JS heap during the transfer (Chromium's
//             JSHeapUsedSize, sampled every 100 ms) and its host's peak
//             resident size, each beside its value before the transfer
//
// Goals: transfer / raw at least 0.70; chat p95 during a transfer under 200 ms.
//
// Usage: node files_bench.js [MIB]   (TARNWICK_ROOT names the checkout)
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { CDPSession } from "playwright-core";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "../../apps/client/ui/e2e/support";
import { Cases, within as withinMs } from "../support/cases";

const PHASE_MS = 300_000;
const CHUNK = 65_536;
const WARM_UP_ROUND_TRIPS = 10;

const within = <T>(what: string, work: Promise<T>) => withinMs(what, work, PHASE_MS);

interface Client extends Person {
  cdp: CDPSession;
}

interface Transfer {
  fileId: string;
  status: string;
  direction: string;
  progress: number;
}

interface BenchPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
    connMgr: { get(peerId: string): { pc: RTCPeerConnection } | undefined };
  };
  __bench: {
    verified(peerId: string): boolean;
    autoAccept(peerId: string): void;
    send(peerId: string, path: string): Promise<string>;
    received(): Promise<number>;
    chatRoundTrips(peerId: string, everyMs: number, during: "transfer" | "raw"): Promise<number[]>;
    chatWhile(peerId: string, everyMs: number, count: number): Promise<number[]>;
    open(peerId: string): Promise<void>;
    sink(frames: number): Promise<void>;
    raw(frames: number, size: number): Promise<number>;
  };
  __transferDone: boolean;
  __rawBusy: boolean;
}

function hooks(): void {
  const page = window as unknown as BenchPage;
  page.__tarnwickExposeSession = true;
  page.__transferDone = false;
  page.__rawBusy = false;
  // Raw sends keep the link's queue full (the engine's ceiling in
  // engine/files/file-transfer.ts): the most the channel can carry.
  const HIGH_WATER = 4 << 20;
  const LOW_WATER = 1 << 20;
  let channel: RTCDataChannel | null = null;
  type Files = {
    changes: { subscribe(cb: () => void): () => void };
    fileOffers: Array<{ fileId: string; fromPeerId: string }>;
    fileTransfers: Transfer[];
    acceptFileOffer(peerId: string, fileId: string): void;
    sendFileOffer(peerId: string, path: string): Promise<string>;
  };
  type Cache = { markDelivered(ids: readonly string[]): void; addMessage(m: { id: string; senderPeerId: string }): boolean };
  const files = () => page.__tarnwickSession!.feature("files") as Files;
  const waiters = new Map<string, () => void>();
  let lastOwn = "";
  let hooked = false;
  const chat = () => {
    const session = page.__tarnwickSession!;
    const cache = (session.feature("conversations") as { cache: Cache }).cache;
    const me = session.state.identity!.public_key;
    if (!hooked) {
      hooked = true;
      const add = cache.addMessage.bind(cache);
      cache.addMessage = (m) => {
        const added = add(m);
        if (added && m.senderPeerId === me) lastOwn = m.id;
        return added;
      };
      const mark = cache.markDelivered.bind(cache);
      cache.markDelivered = (ids) => {
        mark(ids);
        for (const id of ids) waiters.get(id)?.();
      };
    }
    return session.feature("chat") as { sendChatMessage(peerId: string, text: string): Promise<void> };
  };
  const roundTrip = async (peerId: string): Promise<number> => {
    const start = performance.now();
    await chat().sendChatMessage(peerId, "m".repeat(200));
    const id = lastOwn;
    await new Promise<void>((resolve) => waiters.set(id, resolve));
    waiters.delete(id);
    return performance.now() - start;
  };
  page.__bench = {
    verified: (peerId) =>
      (page.__tarnwickSession!.feature("keyPinning") as { isVerified(p: string): boolean }).isVerified(peerId),
    autoAccept(peerId) {
      files().changes.subscribe(() => {
        for (const o of files().fileOffers) if (o.fromPeerId === peerId) files().acceptFileOffer(peerId, o.fileId);
        if (files().fileTransfers.some((t) => t.direction === "receive" && t.status === "complete")) page.__transferDone = true;
      });
    },
    send: (peerId, path) => files().sendFileOffer(peerId, path),
    async received() {
      const start = performance.now();
      await new Promise<void>((resolve) => {
        const check = () => (page.__transferDone ? resolve() : setTimeout(check, 20));
        check();
      });
      return performance.now() - start;
    },
    async chatRoundTrips(peerId, everyMs, during) {
      const out: number[] = [];
      const busy =
        during === "raw" ? () => page.__rawBusy : () => files().fileTransfers.some((t) => t.status === "transferring");
      while (!busy()) await new Promise((r) => setTimeout(r, 5));
      while (busy()) {
        out.push(await roundTrip(peerId));
        await new Promise((r) => setTimeout(r, everyMs));
      }
      return out;
    },
    async chatWhile(peerId, everyMs, count) {
      const out: number[] = [];
      for (let i = 0; i < count; i++) {
        out.push(await roundTrip(peerId));
        await new Promise((r) => setTimeout(r, everyMs));
      }
      return out;
    },
    async open(peerId) {
      const link = page.__tarnwickSession!.connMgr.get(peerId)!;
      channel = link.pc.createDataChannel("bench", { negotiated: true, id: 65, ordered: true });
      if (channel.readyState !== "open") await new Promise((r) => channel!.addEventListener("open", r, { once: true }));
    },
    sink(frames) {
      let got = 0;
      return new Promise<void>((resolve) => {
        channel!.onmessage = () => {
          got += 1;
          if (got === frames) {
            channel!.send("done");
            resolve();
          }
        };
      });
    },
    async raw(frames, size) {
      const payload = "x".repeat(size);
      const done = new Promise<void>((resolve) => (channel!.onmessage = () => resolve()));
      channel!.bufferedAmountLowThreshold = LOW_WATER;
      const start = performance.now();
      for (let i = 0; i < frames; i++) {
        if (channel!.bufferedAmount > HIGH_WATER) {
          await new Promise((r) => channel!.addEventListener("bufferedamountlow", r, { once: true }));
        }
        channel!.send(payload);
      }
      await done;
      page.__rawBusy = false;
      return performance.now() - start;
    },
  };
}

/** Opens a client, kept in `open` (to be stopped) as soon as it runs. */
async function openClient(root: string, name: string, relayUrl: string, open: Person[]): Promise<Client> {
  const home = join(root, name, "home");
  mkdirSync(home, { recursive: true });
  const person = await openPerson({
    name,
    relayUrl,
    dir: join(root, name),
    initScript: hooks,
    hostEnv: { HOME: home, XDG_CONFIG_HOME: join(home, ".config") },
  });
  open.push(person);
  await person.page.waitForFunction(() => (window as unknown as BenchPage).__tarnwickSession?.state.identity, null, {
    timeout: 30_000,
  });
  const cdp = await person.context.newCDPSession(person.page);
  await cdp.send("Performance.enable");
  return Object.assign(person, { cdp });
}

/** Samples the page's JS heap every 100 ms until stopped; resolves with the peak. */
function sampleHeap(c: Client): { stop(): Promise<number> } {
  let peak = 0;
  let sampling = true;
  const loop = (async () => {
    while (sampling) {
      peak = Math.max(peak, await jsHeap(c).catch(() => 0));
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  return {
    async stop() {
      sampling = false;
      await loop;
      return peak;
    },
  };
}

async function jsHeap(c: Client): Promise<number> {
  const { metrics } = (await c.cdp.send("Performance.getMetrics")) as { metrics: Array<{ name: string; value: number }> };
  return metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
}

/** Peak and current resident size of a process, in bytes. */
function rss(pid: number): { peak: number; now: number } {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (key: string) => Number(status.match(new RegExp(`${key}:\\s+(\\d+) kB`))?.[1] ?? 0) * 1024;
  return { peak: kb("VmHWM"), now: kb("VmRSS") };
}

const p95 = (xs: number[]) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] ?? NaN;
};
const MB = 1e6;
const fmt = (n: number, d = 1) => n.toFixed(d).padStart(8);

async function main(): Promise<void> {
  const mib = Number(process.argv[2] ?? 200);
  const size = mib * 1024 * 1024;
  const cases = new Cases("files");
  const data = tempDir("tarnwick-files-bench-");
  let relay: RelayProcess | undefined;
  const clients: Person[] = [];
  try {
    const path = join(data.path, "payload.bin");
    const frames = Math.ceil(size / CHUNK);
    const ready = await cases.run("set-up (relay, two verified clients, the file, a settled link)", async () => {
      const block = randomBytes(1024 * 1024);
      const parts: Buffer[] = [];
      for (let i = 0; i < mib; i++) parts.push(Buffer.from(block.map((b) => b ^ i)));
      writeFileSync(path, Buffer.concat(parts));

      relay = await startRelay();
      const a = await openClient(data.path, "ada", relay.url, clients);
      const b = await openClient(data.path, "bo", relay.url, clients);
      for (const [self, other] of [
        [a, b],
        [b, a],
      ]) {
        await self.page.waitForFunction((p) => (window as unknown as BenchPage).__bench.verified(p), other.peerId, {
          timeout: 30_000,
        });
      }
      // The link settles first: right after it opens, its set-up exchanges
      // (history and store sync, key follow-ups) hold the first messages back.
      await within(
        "warm-up",
        a.page.evaluate(
          ({ p, n }) => (window as unknown as BenchPage).__bench.chatWhile(p, 100, n),
          { p: b.peerId, n: WARM_UP_ROUND_TRIPS },
        ),
      );
      await Promise.all(
        [a, b].map((c) => c.page.evaluate((p) => (window as unknown as BenchPage).__bench.open(p), (c === a ? b : a).peerId)),
      );
      return { a, b };
    });
    if (!ready) return;
    const { a, b } = ready;
    const frameSize = JSON.stringify({
      type: "file-chunk",
      fileId: "01J0000000000000000000000",
      chunkIndex: frames - 1,
      totalChunks: frames,
      data: "A".repeat(Math.ceil(CHUNK / 3) * 4),
    }).length;

    // Raw sends, half before the transfer and half after it, with chat and
    // the receiver's heap sampled beside them exactly as during the transfer.
    const rawChat: number[] = [];
    const raw = async (n: number): Promise<number> => {
      await a.page.evaluate(() => ((window as unknown as BenchPage).__rawBusy = true));
      const chat = a.page.evaluate((p) => (window as unknown as BenchPage).__bench.chatRoundTrips(p, 100, "raw"), b.peerId);
      chat.catch(() => {});
      const sampler = sampleHeap(b);
      const sunk = b.page.evaluate((k) => (window as unknown as BenchPage).__bench.sink(k), n);
      sunk.catch(() => {});
      try {
        const ms = await within(
          "raw",
          a.page.evaluate(({ k, s }) => (window as unknown as BenchPage).__bench.raw(k, s), { k: n, s: frameSize }),
        );
        await within("the raw frames' arrival", sunk);
        rawChat.push(...(await within("chat during raw sends", chat)));
        return ms;
      } finally {
        await sampler.stop();
      }
    };
    const rawFirst = Math.ceil(frames / 2);
    const rawFirstMs = await cases.run("raw sends, first half", () => raw(rawFirst));

    const idle = await cases.run("chat on the idle link", () =>
      within("idle chat", a.page.evaluate((p) => (window as unknown as BenchPage).__bench.chatWhile(p, 100, 40), b.peerId)),
    );

    const transfer = await cases.run("transfer", async () => {
      await b.page.evaluate((p) => (window as unknown as BenchPage).__bench.autoAccept(p), a.peerId);
      // What the raw sends left behind is not the transfer's.
      await b.cdp.send("HeapProfiler.collectGarbage");
      const heapBefore = await jsHeap(b);
      const hostBefore = rss(b.host.child.pid!);
      const sampler = sampleHeap(b);
      const chatDuring = a.page.evaluate(
        (p) => (window as unknown as BenchPage).__bench.chatRoundTrips(p, 100, "transfer"),
        b.peerId,
      );
      const done = b.page.evaluate(() => (window as unknown as BenchPage).__bench.received());
      // Settled below; a failure before then must not end the process unreported.
      chatDuring.catch(() => {});
      done.catch(() => {});
      try {
        const started = Date.now();
        await a.page.evaluate(({ p, path }) => (window as unknown as BenchPage).__bench.send(p, path), { p: b.peerId, path });
        await within("transfer", done);
        const transferMs = Date.now() - started;
        const heapPeak = Math.max(heapBefore, await sampler.stop());
        const during = await within("chat during the transfer", chatDuring);
        return { transferMs, heapBefore, heapPeak, hostBefore, hostAfter: rss(b.host.child.pid!), during };
      } finally {
        await sampler.stop();
      }
    });

    const rawSecondMs = frames > rawFirst ? await cases.run("raw sends, second half", () => raw(frames - rawFirst)) : 0;
    const rawRate = rawFirstMs !== undefined && rawSecondMs !== undefined ? size / MB / ((rawFirstMs + rawSecondMs) / 1000) : undefined;

    console.log(`files bench: one file of ${mib} MiB, ${frames} chunks of ${CHUNK} B (frames of ${frameSize} characters), loopback`);
    const rate = transfer && size / MB / (transfer.transferMs / 1000);
    const num = (n: number | undefined, d = 1) => (n === undefined ? "-".padStart(8) : fmt(n, d));
    const ratio = rate !== undefined && rawRate !== undefined ? (rate / rawRate).toFixed(2) : "-";
    console.log(`  throughput   transfer ${num(rate)} MB/s   raw ${num(rawRate)} MB/s   ratio ${ratio} (goal >= 0.70)`);
    console.log(
      `  chat p95     during ${num(transfer && p95(transfer.during))} ms   idle ${num(idle && p95(idle))} ms   during raw sends ${num(rawChat.length ? p95(rawChat) : undefined)} ms` +
        `   (${transfer?.during.length ?? 0} round trips during; goal: under 200 ms)`,
    );
    if (transfer) {
      console.log(
        `  receiver     JS heap peak ${fmt(transfer.heapPeak / MB)} MB (before ${fmt(transfer.heapBefore / MB)} MB)   ` +
          `host peak RSS ${fmt(transfer.hostAfter.peak / MB)} MB (before ${fmt(transfer.hostBefore.peak / MB)} MB); file ${fmt(size / MB)} MB`,
      );
    }
  } catch (error) {
    cases.fail("the run", error);
  } finally {
    for (const client of clients) await client.stop().catch((error: unknown) => cases.fail(`stopping ${client.name}`, error));
    await relay?.stop().catch((error: unknown) => cases.fail("stopping the relay", error));
    data.remove();
    cases.finish();
  }
}

void main();
