// Calls benchmark: how long after "answer" the first frame of the other
// side's camera is decoded, between two real clients (relay, two hosts, two
// Chromium pages with fake devices) on loopback, next to how long a data
// channel takes to open on a fresh pair of peer connections in the same page,
// all in one run. Nothing here passes or fails.
//
//   answer → frame (callee)   answerCall() until the callee has decoded the
//                             caller's first video frame: capture, the
//                             "call-answer" frame, the caller's renegotiation
//                             through the relay, and the first frame
//                             (also shown: when the capture had opened and
//                             when the caller's tracks arrived, renegotiated)
//   answer → frame (caller)   the same moment until the caller has decoded
//                             the callee's first frame (wall clock across the
//                             two pages)
//   link's data channel open  the clients' own link (through the relay) from
//                             its peer connection's creation to its "data"
//                             channel opening, once, at start (the slower side)
//   data channel open         createOffer on one of two new RTCPeerConnections
//                             in the callee's page until their channel opens;
//                             signalling handed over in the page itself
//
// Figures are medians over the calls; the ratio is answer → frame (callee)
// over data channel open. A call that does not get through is reported with
// the step it stopped at, and the next call is made.
//
// Usage: node calls_bench.js [CALLS]   (TARNWICK_ROOT names the checkout)
import { join } from "node:path";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "../../apps/client/ui/e2e/support";
import { Cases, reason, within } from "../support/cases";

/** A step not finished by then is reported as not measured; the page's own waits end then too. */
const STEP_MS = 30_000;

type Client = Person;

interface CallsLike {
  activeCall: { state: string; direction: string } | null;
  startCall(peerId: string, mediaType: string): Promise<void>;
  answerCall(): Promise<void>;
  endCall(): void;
}

/** Page-side hooks. */
interface BenchPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
    connMgr: { get(peerId: string): { pc: RTCPeerConnection; isOpen: boolean } | undefined };
  };
  __bench: {
    linkOpen(peerId: string): boolean;
    ringing(): boolean;
    idle(): boolean;
    call(peerId: string): Promise<void>;
    /** Answers; resolves with the wall-clock moment of the answer and ms to the first decoded frame here. */
    answer(peerId: string, limitMs: number): Promise<{ at: number; ms: number; captureMs: number; trackMs: number }>;
    /** Wall-clock moment the first frame from `peerId` was decoded here. */
    firstFrame(peerId: string, limitMs: number): Promise<number>;
    hangUp(): void;
    channelOpen(limitMs: number): Promise<number>;
    /** How long each of this page's peer links took from its connection's creation to its "data" channel opening. */
    linkOpens: number[];
  };
}

/** Installed before any page script runs. */
function hooks(): void {
  const page = window as unknown as BenchPage;
  page.__tarnwickExposeSession = true;
  const calls = () => page.__tarnwickSession!.feature("calls") as CallsLike;
  /**
   * Decoded video frames received on the peer's link so far, per RTP stream:
   * a call's streams end with it (their transceivers are stopped), so a sum
   * over the streams there are would fall between calls.
   */
  const frames = async (peerId: string) => {
    const decoded = new Map<string, number>();
    const link = page.__tarnwickSession!.connMgr.get(peerId);
    if (!link) return decoded;
    (await link.pc.getStats()).forEach((r: { id: string; type: string; kind?: string; framesDecoded?: number }) => {
      if (r.type === "inbound-rtp" && r.kind === "video") decoded.set(r.id, r.framesDecoded ?? 0);
    });
    return decoded;
  };
  /** Resolves with the wall-clock moment a stream first has more frames than in `before`; rejects after `limitMs`. */
  const rises = async (peerId: string, before: Map<string, number>, limitMs: number) => {
    const deadline = performance.now() + limitMs;
    for (;;) {
      for (const [id, count] of await frames(peerId)) if (count > (before.get(id) ?? 0)) return Date.now();
      if (performance.now() > deadline) throw new Error(`no video frame decoded within ${limitMs / 1000} s`);
      await new Promise((r) => setTimeout(r, 2));
    }
  };
  // Every peer connection of the page: when its link's "data" channel opened.
  const linkOpens: number[] = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(config?: RTCConfiguration) {
      super(config);
      const created = performance.now();
      const watch = (channel: RTCDataChannel) => {
        if (channel.label !== "data") return;
        channel.addEventListener("open", () => linkOpens.push(performance.now() - created), { once: true });
      };
      this.addEventListener("datachannel", (event) => watch(event.channel));
      const create = this.createDataChannel.bind(this);
      this.createDataChannel = (label: string, init?: RTCDataChannelInit) => {
        const channel = create(label, init);
        watch(channel);
        return channel;
      };
    }
  };
  let baseline = new Map<string, Promise<Map<string, number>>>();
  page.__bench = {
    linkOpens,
    linkOpen: (peerId) => page.__tarnwickSession?.connMgr.get(peerId)?.isOpen === true,
    ringing: () => calls().activeCall?.state === "ringing" && calls().activeCall?.direction === "incoming",
    idle: () => calls().activeCall === null,
    async call(peerId) {
      baseline = new Map([[peerId, frames(peerId)]]);
      await calls().startCall(peerId, "video");
    },
    async answer(peerId, limitMs) {
      const before = await frames(peerId);
      const at = Date.now();
      const start = performance.now();
      const link = page.__tarnwickSession!.connMgr.get(peerId)!;
      let trackMs = -1;
      link.pc.addEventListener("track", () => void (trackMs = performance.now() - start), { once: true });
      await calls().answerCall();
      const captureMs = performance.now() - start;
      await rises(peerId, before, limitMs);
      const ms = performance.now() - start;
      return { at, ms, captureMs, trackMs };
    },
    async firstFrame(peerId, limitMs) {
      return rises(peerId, (await baseline.get(peerId)) ?? new Map(), limitMs);
    },
    hangUp: () => calls().endCall(),
    async channelOpen(limitMs) {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && void b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && void a.addIceCandidate(e.candidate);
      const start = performance.now();
      const channel = a.createDataChannel("bench", { ordered: true });
      const opened = new Promise<void>((resolve, reject) => {
        channel.onopen = () => resolve();
        setTimeout(() => reject(new Error(`the channel did not open within ${limitMs / 1000} s`)), limitMs);
      });
      opened.catch(() => {});
      const offer = await a.createOffer();
      await a.setLocalDescription(offer);
      await b.setRemoteDescription(offer);
      const answer = await b.createAnswer();
      await b.setLocalDescription(answer);
      await a.setRemoteDescription(answer);
      try {
        await opened;
        return performance.now() - start;
      } finally {
        a.close();
        b.close();
      }
    },
  };
}

/** Opens a client, kept in `open` (to be stopped) as soon as it runs. */
async function openClient(root: string, name: string, relayUrl: string, open: Client[]): Promise<Client> {
  const client = await openPerson({ name, relayUrl, dir: join(root, name), initScript: hooks });
  open.push(client);
  await client.page.waitForFunction(() => (window as unknown as BenchPage).__tarnwickSession?.state.identity, null, {
    timeout: STEP_MS,
  });
  return client;
}

interface Sample {
  calleeMs: number;
  callerMs: number;
  captureMs: number;
  trackMs: number;
  channelMs: number;
}

const page = (c: Client) => c.page;

/** `work` under a deadline, its failure named after `what`. */
const step = <T>(what: string, work: Promise<T>, ms: number) =>
  within(
    what,
    work.catch((error: unknown) => Promise.reject(new Error(`${what}: ${reason(error)}`))),
    ms,
  );

/** One call from `caller`, answered by `callee`, hung up by the caller; then a fresh pair's channel. */
async function oneCall(caller: Client, callee: Client): Promise<Sample> {
  await step("the call's start", page(caller).evaluate((peerId) => (window as unknown as BenchPage).__bench.call(peerId), callee.peerId), STEP_MS);
  await page(callee)
    .waitForFunction(() => (window as unknown as BenchPage).__bench.ringing(), null, { timeout: STEP_MS })
    .catch(() => Promise.reject(new Error(`ringing at the callee: not within ${STEP_MS / 1000} s`)));
  // Watched from before the answer, so that the caller's first frame is not missed.
  const callerFrame = page(caller).evaluate(
    ({ peerId, limitMs }) => (window as unknown as BenchPage).__bench.firstFrame(peerId, limitMs),
    { peerId: callee.peerId, limitMs: 2 * STEP_MS },
  );
  callerFrame.catch(() => {});
  const answered = await step(
    "answer to the callee's first frame",
    page(callee).evaluate(({ peerId, limitMs }) => (window as unknown as BenchPage).__bench.answer(peerId, limitMs), {
      peerId: caller.peerId,
      limitMs: STEP_MS,
    }),
    STEP_MS + 5_000,
  );
  const seenByCaller = await step("the caller's first frame", callerFrame, STEP_MS + 5_000);
  await hangUp(caller, callee);
  const channelMs = await step(
    "a fresh pair's data channel",
    page(callee).evaluate((limitMs) => (window as unknown as BenchPage).__bench.channelOpen(limitMs), STEP_MS),
    STEP_MS + 5_000,
  );
  return { calleeMs: answered.ms, callerMs: seenByCaller - answered.at, captureMs: answered.captureMs, trackMs: answered.trackMs, channelMs };
}

/** The caller ends the call; both are without one again. */
async function hangUp(caller: Client, callee: Client): Promise<void> {
  await page(caller).evaluate(() => (window as unknown as BenchPage).__bench.hangUp());
  for (const c of [caller, callee]) {
    await page(c)
      .waitForFunction(() => (window as unknown as BenchPage).__bench.idle(), null, { timeout: STEP_MS })
      .catch(() => Promise.reject(new Error(`${c.name} still in the call ${STEP_MS / 1000} s after the hang-up`)));
  }
}

const median = (values: number[]) => {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (n: number) => n.toFixed(1).padStart(8);

async function measure(cases: Cases, caller: Client, callee: Client, count: number): Promise<void> {
  const samples: Sample[] = [];
  // One call first to warm up capture and codecs; not counted.
  for (let i = 0; i <= count; i++) {
    const name = i === 0 ? "warm-up call" : `call ${i} of ${count}`;
    const seen = [caller, callee].map((c) => c.logs.length);
    const sample = await cases.run(name, () =>
      oneCall(caller, callee).catch((error: unknown) => {
        // What the clients said meanwhile often names the cause (a refused signal, a failed renegotiation).
        const said = [caller, callee].flatMap((c, k) =>
          c.logs.slice(seen[k]).filter((l) => /fail|error|too large|timeout|ignored/i.test(l)).map((l) => `${c.name}: ${l.split("\n")[0]}`),
        );
        throw new Error(`${reason(error)}${said.length ? ` (${said.slice(0, 3).join("; ")})` : ""}`);
      }),
    );
    if (sample && i > 0) samples.push(sample);
    if (sample) continue;
    // Whatever step it stopped at, the next call starts from no call on either side.
    try {
      for (const c of [caller, callee]) await page(c).evaluate(() => (window as unknown as BenchPage).__bench.hangUp());
      await hangUp(caller, callee);
    } catch (error) {
      cases.fail(`the calls after ${name}`, new Error(`the clients could not be brought back to no call: ${reason(error)}`));
      break;
    }
  }
  const linkOpens = (await Promise.all([caller, callee].map((c) => page(c).evaluate(() => (window as unknown as BenchPage).__bench.linkOpens)))).flat();
  const of = samples.length === count ? "" : `, ${samples.length} of ${count} calls measured`;
  console.log(`calls bench: ${count} video calls between two clients on loopback (fake camera), medians${of}`);
  if (samples.length === 0) return;
  const m = (key: keyof Sample) => median(samples.map((s) => s[key]));
  const base = m("channelMs");
  console.log(`  answer → first decoded frame, callee  ${fmt(m("calleeMs"))} ms   ratio ${(m("calleeMs") / base).toFixed(2)}`);
  console.log(`  answer → first decoded frame, caller  ${fmt(m("callerMs"))} ms   ratio ${(m("callerMs") / base).toFixed(2)}`);
  console.log(`    of which: camera and microphone open ${fmt(m("captureMs"))} ms, caller's tracks arrive ${fmt(m("trackMs"))} ms`);
  console.log(`  data channel open (fresh pair)        ${fmt(base)} ms   ratio 1.00 (baseline)`);
  if (linkOpens.length > 0) {
    const link = Math.max(...linkOpens);
    console.log(`  the link's own data channel open      ${fmt(link)} ms   ratio ${(link / base).toFixed(2)} (once, through the relay, at start)`);
  }
}

async function main(): Promise<void> {
  const count = Math.max(1, Number(process.argv[2] ?? 10));
  const cases = new Cases("calls");
  const data = tempDir("tarnwick-calls-bench-");
  let relay: RelayProcess | undefined;
  const clients: Client[] = [];
  try {
    const ready = await cases.run("set-up (relay, two clients, their link)", async () => {
      relay = await startRelay();
      const caller = await openClient(data.path, "ada", relay.url, clients);
      const callee = await openClient(data.path, "bo", relay.url, clients);
      for (const [self, other] of [
        [caller, callee],
        [callee, caller],
      ]) {
        await self.page
          .waitForFunction((peerId) => (window as unknown as BenchPage).__bench.linkOpen(peerId), other.peerId, { timeout: STEP_MS })
          .catch(() => Promise.reject(new Error(`${self.name}'s link to ${other.name} not open within ${STEP_MS / 1000} s`)));
      }
      return { caller, callee };
    });
    if (ready) await measure(cases, ready.caller, ready.callee, count);
  } catch (error) {
    cases.fail("the run", error);
  } finally {
    for (const client of clients) await client.stop().catch((error: unknown) => cases.fail(`stopping ${client.name}`, error));
    await relay?.stop().catch((error: unknown) => cases.fail("stopping the relay", error));
    data.remove();
  }
  cases.finish();
}

void main();
