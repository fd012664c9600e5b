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
// over data channel open.
//
// Usage: node calls_bench.js [CALLS]   (TARNWICK_ROOT names the checkout)
import { join } from "node:path";
import { openPerson, startRelay, tempDir, type Person } from "../../apps/client/ui/e2e/support";

/** A measurement not finished by then is reported as not measured. */
const STEP_MS = 30_000;

function within<T>(what: string, work: Promise<T>): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish in ${STEP_MS / 1000} s`)), STEP_MS);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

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
    answer(peerId: string): Promise<{ at: number; ms: number; captureMs: number; trackMs: number }>;
    /** Wall-clock moment the first frame from `peerId` was decoded here. */
    firstFrame(peerId: string): Promise<number>;
    hangUp(): void;
    channelOpen(): Promise<number>;
    /** How long each of this page's peer links took from its connection's creation to its "data" channel opening. */
    linkOpens: number[];
  };
}

/** Installed before any page script runs. */
function hooks(): void {
  const page = window as unknown as BenchPage;
  page.__tarnwickExposeSession = true;
  const calls = () => page.__tarnwickSession!.feature("calls") as CallsLike;
  /** Decoded video frames received on the peer's link so far. */
  const frames = async (peerId: string) => {
    let decoded = 0;
    const link = page.__tarnwickSession!.connMgr.get(peerId);
    if (!link) return 0;
    (await link.pc.getStats()).forEach((r: { type: string; kind?: string; framesDecoded?: number }) => {
      if (r.type === "inbound-rtp" && r.kind === "video") decoded += r.framesDecoded ?? 0;
    });
    return decoded;
  };
  /** Resolves with the wall-clock moment the frame count first rises above `before`. */
  const rises = async (peerId: string, before: number) => {
    for (;;) {
      if ((await frames(peerId)) > before) return Date.now();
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
  let baseline = new Map<string, Promise<number>>();
  page.__bench = {
    linkOpens,
    linkOpen: (peerId) => page.__tarnwickSession?.connMgr.get(peerId)?.isOpen === true,
    ringing: () => calls().activeCall?.state === "ringing" && calls().activeCall?.direction === "incoming",
    idle: () => calls().activeCall === null,
    async call(peerId) {
      baseline = new Map([[peerId, frames(peerId)]]);
      await calls().startCall(peerId, "video");
    },
    async answer(peerId) {
      const before = await frames(peerId);
      const at = Date.now();
      const start = performance.now();
      const link = page.__tarnwickSession!.connMgr.get(peerId)!;
      let trackMs = -1;
      link.pc.addEventListener("track", () => void (trackMs = performance.now() - start), { once: true });
      await calls().answerCall();
      const captureMs = performance.now() - start;
      await rises(peerId, before);
      const ms = performance.now() - start;
      return { at, ms, captureMs, trackMs };
    },
    async firstFrame(peerId) {
      return rises(peerId, (await baseline.get(peerId)) ?? 0);
    },
    hangUp: () => calls().endCall(),
    async channelOpen() {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && void b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && void a.addIceCandidate(e.candidate);
      const start = performance.now();
      const channel = a.createDataChannel("bench", { ordered: true });
      const opened = new Promise<void>((resolve) => (channel.onopen = () => resolve()));
      const offer = await a.createOffer();
      await a.setLocalDescription(offer);
      await b.setRemoteDescription(offer);
      const answer = await b.createAnswer();
      await b.setLocalDescription(answer);
      await a.setRemoteDescription(answer);
      await opened;
      const ms = performance.now() - start;
      a.close();
      b.close();
      return ms;
    },
  };
}

async function openClient(root: string, name: string, relayUrl: string): Promise<Client> {
  const client = await openPerson({ name, relayUrl, dir: join(root, name), initScript: hooks });
  await client.page.waitForFunction(() => (window as unknown as BenchPage).__tarnwickSession?.state.identity, null, {
    timeout: STEP_MS,
  });
  return client;
}

const median = (values: number[]) => {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (n: number) => n.toFixed(1).padStart(8);

async function main(): Promise<void> {
  const count = Math.max(1, Number(process.argv[2] ?? 10));
  const data = tempDir("tarnwick-calls-bench-");
  const relay = await startRelay();
  const clients: Client[] = [];
  try {
    const caller = await openClient(data.path, "ada", relay.url);
    clients.push(caller);
    const callee = await openClient(data.path, "bo", relay.url);
    clients.push(callee);
    for (const [self, other] of [
      [caller, callee],
      [callee, caller],
    ]) {
      await self.page.waitForFunction((peerId) => (window as unknown as BenchPage).__bench.linkOpen(peerId), other.peerId, {
        timeout: STEP_MS,
      });
    }
    const bench = (c: Client) => c.page;
    const calleeMs: number[] = [];
    const callerMs: number[] = [];
    const channelMs: number[] = [];
    const captureMs: number[] = [];
    const trackMs: number[] = [];
    // One call first to warm up capture and codecs; not counted.
    for (let i = 0; i <= count; i++) {
      await bench(caller).evaluate((peerId) => (window as unknown as BenchPage).__bench.call(peerId), callee.peerId);
      await bench(callee).waitForFunction(() => (window as unknown as BenchPage).__bench.ringing(), null, { timeout: STEP_MS });
      const callerFrame = bench(caller).evaluate((peerId) => (window as unknown as BenchPage).__bench.firstFrame(peerId), callee.peerId);
      const answered = await within(
        "answer to first frame",
        bench(callee).evaluate((peerId) => (window as unknown as BenchPage).__bench.answer(peerId), caller.peerId),
      );
      const seenByCaller = await within("the caller's first frame", callerFrame);
      await bench(caller).evaluate(() => (window as unknown as BenchPage).__bench.hangUp());
      for (const c of [caller, callee]) {
        await c.page.waitForFunction(() => (window as unknown as BenchPage).__bench.idle(), null, { timeout: STEP_MS });
      }
      const channel = await within("data channel open", bench(callee).evaluate(() => (window as unknown as BenchPage).__bench.channelOpen()));
      if (i === 0) continue;
      calleeMs.push(answered.ms);
      captureMs.push(answered.captureMs);
      trackMs.push(answered.trackMs);
      callerMs.push(seenByCaller - answered.at);
      channelMs.push(channel);
    }
    const base = median(channelMs);
    const linkOpens = (
      await Promise.all(clients.map((c) => c.page.evaluate(() => (window as unknown as BenchPage).__bench.linkOpens)))
    ).flat();
    console.log(`calls bench: ${count} video calls between two clients on loopback (fake camera), medians`);
    console.log(`  answer → first decoded frame, callee  ${fmt(median(calleeMs))} ms   ratio ${(median(calleeMs) / base).toFixed(2)}`);
    console.log(`  answer → first decoded frame, caller  ${fmt(median(callerMs))} ms   ratio ${(median(callerMs) / base).toFixed(2)}`);
    console.log(`    of which: camera and microphone open ${fmt(median(captureMs))} ms, caller's tracks arrive ${fmt(median(trackMs))} ms`);
    console.log(`  data channel open (fresh pair)        ${fmt(base)} ms   ratio 1.00 (baseline)`);
    if (linkOpens.length > 0) {
      const link = Math.max(...linkOpens);
      console.log(`  the link's own data channel open      ${fmt(link)} ms   ratio ${(link / base).toFixed(2)} (once, through the relay, at start)`);
    }
  } catch (error) {
    console.log(`calls bench: not measured: ${String(error)}`);
  } finally {
    for (const client of clients) await client.stop();
    await relay.stop();
    data.remove();
  }
}

void main();
