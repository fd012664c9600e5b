// Links on demand: one real client on a relay with thousands of idle peers
// online (logged in, silent), against the same client with none, all on
// loopback and in one run. Nothing here passes or fails.
//
//   links held      RTCPeerConnections the page made and held at most, and the
//                   session's own count, with the crowd online (the cap is 64)
//   busy at rest    the page's main-thread busy share (Chromium's TaskDuration)
//                   over REST_S seconds of doing nothing, with the crowd and
//                   without it; the ratio is crowd / alone
//   screen change   the settings screen opened and closed, from the click to
//                   the first frame drawn with it, with the crowd and without it
//   link            to an online peer never linked, from asking for it to its
//                   proof done, with the crowd, against the same alone
//   first message   to an online peer never linked, from sendChatMessage to
//                   the peer's cache holding it, with the crowd, against the
//                   time a link takes to open between two clients alone
//
// Usage: node ondemand_bench.js [CROWD]   (TARNWICK_ROOT names the checkout;
// TARNWICK_IDLE_CROWD the crowd script)
import { join } from "node:path";
import {
  openPerson,
  startIdleCrowd,
  startRelay,
  tempDir,
  type IdleCrowd,
  type Person,
  type RelayProcess,
} from "../../apps/client/ui/e2e/support";
import { Cases, within } from "../support/cases";

const CROWD = Number(process.argv[2] ?? 10_000);
const REST_S = Number(process.env.BENCH_REST_S ?? 10);
const SCREEN_CHANGES = 10;
const STEP_MS = 180_000;

interface BenchPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: {
      identity: { public_key: string } | null;
      peers: unknown[];
      connectedPeerIds: Set<string>;
      topology: unknown;
    };
    changes: { subscribe(fn: () => void): () => void };
    feature(name: string): unknown;
    wantLink(peerId: string, reason: string): void;
    linkCounts(): { links: number; proving: number; max: number };
  };
  __pcs: { created: number; live: number; most: number };
  __arrivals: Map<string, number>;
}

/** Counts the page's RTCPeerConnections and notes when each message arrives (epoch ms). */
function hooks(): void {
  const page = window as unknown as BenchPage;
  page.__tarnwickExposeSession = true;
  page.__arrivals = new Map();
  const pcs = (page.__pcs = { created: 0, live: 0, most: 0 });
  const Native = window.RTCPeerConnection;
  class Counted extends Native {
    private counted = true;
    constructor(config?: RTCConfiguration) {
      super(config);
      pcs.created += 1;
      pcs.live += 1;
      pcs.most = Math.max(pcs.most, pcs.live);
    }
    override close(): void {
      if (this.counted) pcs.live -= 1;
      this.counted = false;
      super.close();
    }
  }
  window.RTCPeerConnection = Counted;
}

type Cache = {
  messageChanges: { subscribe(fn: () => void): () => void };
  conversationMessages(a: string, b: string): ReadonlyArray<{ id: string; senderPeerId: string }>;
};

/** Starts noting, in `p`'s page, when messages from `from` arrive. */
async function watchArrivals(p: Person, from: string): Promise<void> {
  await p.page.evaluate((from) => {
    const page = window as unknown as BenchPage;
    const session = page.__tarnwickSession!;
    const cache = (session.feature("conversations") as { cache: Cache }).cache;
    const me = session.state.identity!.public_key;
    cache.messageChanges.subscribe(() => {
      for (const m of cache.conversationMessages(me, from)) {
        if (m.senderPeerId === from && !page.__arrivals.has(m.id))
          page.__arrivals.set(m.id, performance.timeOrigin + performance.now());
      }
    });
  }, from);
}

async function taskSeconds(cdp: { send(m: string): Promise<unknown> }): Promise<number> {
  const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: Array<{ name: string; value: number }> };
  return metrics.find((m) => m.name === "TaskDuration")?.value ?? NaN;
}

/** The page's main-thread busy share over `seconds` of rest. */
async function busyAtRest(p: Person, seconds: number): Promise<number> {
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("Performance.enable");
  const t0 = await taskSeconds(cdp);
  const w0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const t1 = await taskSeconds(cdp);
  const wall = (Date.now() - w0) / 1000;
  await cdp.detach();
  return (t1 - t0) / wall;
}

/**
 * Median ms from a click on Settings to the first frame drawn with its close
 * button, then the same for closing it; timed in the page, so the test's
 * round trips are not counted.
 */
async function screenChange(p: Person): Promise<number> {
  const times: number[] = [];
  for (let i = 0; i < SCREEN_CHANGES; i++) {
    for (const [press, shows] of [
      ['[aria-label="Settings"]', '[aria-label="Close settings"]'],
      ['[aria-label="Close settings"]', '[aria-label="Settings"]'],
    ] as const) {
      const ms = await p.page.evaluate(
        ({ press, shows }) =>
          new Promise<number>((resolve, reject) => {
            const button = document.querySelector<HTMLElement>(press);
            if (!button) return reject(new Error(`no ${press} on the page`));
            const t0 = performance.now();
            button.click();
            const frame = () => {
              if (document.querySelector(shows)) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(frame);
            };
            frame();
          }),
        { press, shows },
      );
      times.push(ms);
    }
  }
  times.sort((x, y) => x - y);
  return times[Math.floor(times.length / 2)] ?? NaN;
}

/** ms from asking for a link to `to` until it has proven itself, in `from`'s page. */
function linkTime(from: Person, to: string): Promise<number> {
  return from.page.evaluate(
    (to) =>
      new Promise<number>((resolve) => {
        const session = (window as unknown as BenchPage).__tarnwickSession!;
        const t0 = performance.now();
        const check = () => {
          if (session.state.connectedPeerIds.has(to)) {
            stop();
            resolve(performance.now() - t0);
          }
        };
        const stop = session.changes.subscribe(check);
        session.wantLink(to, "conversation");
        check();
      }),
    to,
  );
}

/** ms from `from` writing to `to` (never linked) until `to`'s cache holds the message. */
async function firstMessage(from: Person, to: Person): Promise<number> {
  await watchArrivals(to, from.peerId);
  const sent = await from.page.evaluate(async (to) => {
    const session = (window as unknown as BenchPage).__tarnwickSession!;
    const chat = session.feature("chat") as { sendChatMessage(p: string, t: string): Promise<void> };
    const t0 = performance.timeOrigin + performance.now();
    await chat.sendChatMessage(to, "the first words");
    return t0;
  }, to.peerId);
  const arrived = await to.page.waitForFunction(
    () => {
      const values = [...(window as unknown as BenchPage).__arrivals.values()];
      return values.length > 0 ? Math.min(...values) : false;
    },
    null,
    { timeout: 60_000, polling: 20 },
  );
  return ((await arrived.jsonValue()) as number) - sent;
}

/** The page's list length and the network map it holds, which the relay sends a while after a change. */
const view = (p: Person) =>
  p.page.evaluate(() => {
    const state = (window as unknown as BenchPage).__tarnwickSession?.state;
    return { listed: state?.peers.length ?? 0, map: JSON.stringify(state?.topology ?? null).length };
  });

/**
 * Waits until neither `p`'s list nor its network map has changed for
 * `quietMs` (the crowd is all shown and mapped), at most `STEP_MS`.
 */
async function settled(p: Person, quietMs = 2000): Promise<number> {
  let last = "";
  let stableSince = Date.now();
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const now = await view(p);
    const key = JSON.stringify(now);
    if (key !== last) {
      last = key;
      stableSince = Date.now();
    } else if ((Date.now() - stableSince > quietMs && now.listed > 0) || Date.now() > deadline) return now.listed;
    await new Promise((r) => setTimeout(r, 500));
  }
}

async function main(): Promise<void> {
  const cases = new Cases("ondemand");
  const data = tempDir("tarnwick-bench-ondemand-");
  let relay: RelayProcess | undefined;
  let crowd: IdleCrowd | undefined;
  const people: Person[] = [];
  try {
    const room = String(CROWD + 100);
    relay = await startRelay(0, ["--max-connections", room, "--max-connections-per-address", room]);
    const url = relay.url;
    const open = async (name: string) => {
      const p = await openPerson({
        name,
        relayUrl: url,
        dir: join(data.path, name),
        initScript: hooks,
        linkToListed: false,
      });
      people.push(p);
      await p.page.waitForFunction(() => (window as unknown as BenchPage).__tarnwickSession?.state.identity);
      return p;
    };
    // The four come first, so the relay shows them to one another before the crowd.
    const a = await open("ada");
    const b = await open("bo");
    const c = await open("cy");
    const d = await open("dee");
    await within("the four listed", settled(a), STEP_MS);
    // The globe's first flight and the start-up's writes are over before anything is measured.
    await new Promise((r) => setTimeout(r, 5000));

    const aloneBusy = await cases.run("busy at rest alone", () => within("rest", busyAtRest(a, REST_S), STEP_MS));
    const aloneScreen = await cases.run("screen change alone", () => within("screens", screenChange(a), STEP_MS));
    const aloneLink = await cases.run("link alone", () => within("link", linkTime(a, b.peerId), STEP_MS));
    if (aloneBusy !== undefined)
      console.log(`ondemand: alone: main thread busy at rest ${(aloneBusy * 100).toFixed(2)} %`);
    if (aloneScreen !== undefined)
      console.log(
        `ondemand: alone: screen change ${aloneScreen.toFixed(0)} ms (median of ${2 * SCREEN_CHANGES}, opening and closing settings)`,
      );
    if (aloneLink !== undefined)
      console.log(`ondemand: alone: a link between two clients opens in ${aloneLink.toFixed(0)} ms`);

    const started = await cases.run(`crowd of ${CROWD}`, async () => {
      const t0 = Date.now();
      crowd = await within("the crowd's logins", startIdleCrowd(url, CROWD, 1800), STEP_MS);
      if (crowd.ready < CROWD) throw new Error(`only ${crowd.ready} of ${CROWD} idle peers logged in`);
      // The relay maps a crowd this size once every ask period of its clients (20 s at 10,000).
      const shown = await within("the crowd listed", settled(a, 25_000), 2 * STEP_MS);
      console.log(
        `ondemand: ${crowd.ready} idle peers logged in, ${shown} listed on the page, settled after ${((Date.now() - t0) / 1000).toFixed(1)} s`,
      );
      return true;
    });
    if (!started) return;

    const busy = await cases.run("busy at rest with the crowd", () => within("rest", busyAtRest(a, REST_S), STEP_MS));
    if (busy !== undefined)
      console.log(
        `ondemand: crowd: main thread busy at rest ${(busy * 100).toFixed(2)} %` +
          (aloneBusy ? `, ${(busy / aloneBusy).toFixed(2)}x alone` : ""),
      );
    const screen = await cases.run("screen change with the crowd", () => within("screens", screenChange(a), STEP_MS));
    if (screen !== undefined)
      console.log(
        `ondemand: crowd: screen change ${screen.toFixed(0)} ms (median of ${2 * SCREEN_CHANGES}, opening and closing settings)` +
          (aloneScreen ? `, ${(screen / aloneScreen).toFixed(2)}x alone` : ""),
      );
    const link = await cases.run("link with the crowd", () => within("link", linkTime(a, d.peerId), STEP_MS));
    if (link !== undefined)
      console.log(
        `ondemand: crowd: a link to a never-linked online peer opens in ${link.toFixed(0)} ms` +
          (aloneLink ? `, ${(link / aloneLink).toFixed(2)}x alone` : ""),
      );
    const first = await cases.run("first message with the crowd", () => within("message", firstMessage(a, c), STEP_MS));
    if (first !== undefined)
      console.log(
        `ondemand: crowd: first message to a never-linked online peer delivered in ${first.toFixed(0)} ms` +
          (aloneLink ? `, ${(first / aloneLink).toFixed(2)}x a link alone` : ""),
      );
    await cases.run("links held", async () => {
      for (const p of [a, b, c, d]) {
        const pcs = await p.page.evaluate(() => (window as unknown as BenchPage).__pcs);
        const counts = await p.page.evaluate(() => (window as unknown as BenchPage).__tarnwickSession!.linkCounts());
        console.log(
          `ondemand: ${p.name}: links held ${counts.links} (cap ${counts.max}); RTCPeerConnections made ${pcs.created}, at most ${pcs.most} at once`,
        );
      }
    });
  } catch (error) {
    cases.fail("set-up", error);
  } finally {
    if (process.env.BENCH_LOGS === "1")
      for (const p of people)
        for (const line of p.logs.filter((l) => l.startsWith("[webrtc]") || l.startsWith("[crypto]")))
          console.log(`ondemand: ${p.name}'s log: ${line}`);
    await crowd?.stop().catch(() => {});
    for (const p of people) await p.stop().catch(() => {});
    await relay?.stop().catch(() => {});
    data.remove();
    cases.finish();
  }
}

void main();
