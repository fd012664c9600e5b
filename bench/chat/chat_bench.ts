// Chat benchmark: messages per second from sendChatMessage to "delivered"
// between two real clients (relay, two hosts, two Chromium pages) on
// loopback, against raw round trips on the same peer connection, all in one
// run. Nothing here passes or fails.
//
//   chat      ChatModule.sendChatMessage until the cache marks the message
//             delivered: encryption over the bridge, the frame, the peer's
//             checks, cache and store write, and its receipt back
//   raw       a ping of the chat frame's size on a second data channel of
//             the same RTCPeerConnection, answered by a pong of the receipt's
//             size; no engine code on either side
//
// Each is measured one at a time (the next starts when the previous is
// confirmed) and as a burst (all started at once, timed to the last
// confirmation). The ratios are chat / raw; the goal is at least 0.5.
//
// Usage: node chat_bench.js [MESSAGES]   (TARNWICK_ROOT names the checkout)
import { join } from "node:path";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "../../apps/client/ui/e2e/support";
import { Cases, within as withinMs } from "../support/cases";

const TEXT_LENGTH = 200;
/** A measurement that has not finished by then is reported as not measured. */
const PHASE_MS = 60_000;
const within = <T>(what: string, work: Promise<T>) => withinMs(what, work, PHASE_MS);
const WARMUP = 20;

type Client = Person;

/** Page-side hooks: the session, and the ids the cache adds and marks delivered. */
interface BenchPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
    connMgr: { get(peerId: string): { pc: RTCPeerConnection } | undefined };
  };
  __bench: {
    chat(
      peerId: string,
      count: number,
      burst: boolean,
      text: string,
    ): Promise<{ ms: number; sent: number; frame: number; receipt: number }>;
    raw(count: number, burst: boolean, ping: number, pong: number): Promise<number>;
    echo(pong: number): void;
    open(peerId: string): Promise<void>;
    verified(peerId: string): boolean;
  };
}

/** Installed before any page script runs. */
function hooks(): void {
  const page = window as unknown as BenchPage;
  page.__tarnwickExposeSession = true;
  let channel: RTCDataChannel | null = null;

  type Cache = {
    addMessage(m: { id: string; senderPeerId: string }): boolean;
    markDelivered(ids: readonly string[]): void;
    getMessage(id: string): unknown;
  };
  let hooked = false;
  let lastOwn = "";
  /** Own messages added since the last reset → resolved when marked delivered. */
  const inFlight = new Map<string, Promise<void>>();
  const waiters = new Map<string, () => void>();
  const engine = () => {
    const session = page.__tarnwickSession!;
    const cache = (session.feature("conversations") as { cache: Cache }).cache;
    const chat = session.feature("chat") as { sendChatMessage(peerId: string, text: string): Promise<void> };
    const keys = session.feature("keyPinning") as { isVerified(peerId: string): boolean };
    const me = session.state.identity!.public_key;
    if (!hooked) {
      hooked = true;
      const add = cache.addMessage.bind(cache);
      cache.addMessage = (m) => {
        const added = add(m);
        if (added && m.senderPeerId === me) {
          lastOwn = m.id;
          inFlight.set(m.id, new Promise<void>((resolve) => waiters.set(m.id, resolve)));
        }
        return added;
      };
      const mark = cache.markDelivered.bind(cache);
      cache.markDelivered = (ids) => {
        mark(ids);
        for (const id of ids) {
          waiters.get(id)?.();
          waiters.delete(id);
        }
      };
    }
    return { session, cache, chat, keys };
  };

  page.__bench = {
    verified: (peerId) => engine().keys.isVerified(peerId),
    async chat(peerId, count, burst, text) {
      const { chat } = engine();
      inFlight.clear();
      const start = performance.now();
      if (burst) {
        await Promise.all(Array.from({ length: count }, () => chat.sendChatMessage(peerId, text)));
        await Promise.all(inFlight.values());
      } else {
        for (let i = 0; i < count; i++) {
          await chat.sendChatMessage(peerId, text);
          await inFlight.get(lastOwn);
        }
      }
      const ms = performance.now() - start;
      const message = engine().cache.getMessage(lastOwn);
      return {
        ms,
        sent: inFlight.size,
        frame: JSON.stringify({ type: "chat", message, v: 1 }).length,
        receipt: JSON.stringify({ type: "message-delivered", messageIds: [lastOwn], v: 1 }).length,
      };
    },
    async open(peerId) {
      const link = page.__tarnwickSession!.connMgr.get(peerId)!;
      // A negotiated channel on the same connection: no signalling, no engine.
      channel = link.pc.createDataChannel("bench", { negotiated: true, id: 64, ordered: true });
      if (channel.readyState !== "open") await new Promise((r) => channel!.addEventListener("open", r, { once: true }));
    },
    echo(pong) {
      const reply = "p".repeat(pong);
      channel!.onmessage = () => channel!.send(reply);
    },
    async raw(count, burst, ping, pong) {
      const payload = "x".repeat(ping);
      let received = 0;
      let next: (() => void) | null = null;
      channel!.onmessage = (event) => {
        if (String(event.data).length !== pong) return;
        received += 1;
        next?.();
      };
      const start = performance.now();
      if (burst) {
        const all = new Promise<void>((resolve) => (next = () => received === count && resolve()));
        for (let i = 0; i < count; i++) channel!.send(payload);
        await all;
      } else {
        for (let i = 0; i < count; i++) {
          const back = new Promise<void>((resolve) => (next = resolve));
          channel!.send(payload);
          await back;
        }
      }
      return performance.now() - start;
    },
  };
}

/** Opens a client, kept in `open` (to be stopped) as soon as it runs. */
async function openClient(root: string, name: string, relayUrl: string, open: Client[]): Promise<Client> {
  const client = await openPerson({ name, relayUrl, dir: join(root, name), initScript: hooks });
  open.push(client);
  await client.page.waitForFunction(() => (window as unknown as BenchPage).__tarnwickSession?.state.identity, null, {
    timeout: 30_000,
  });
  return client;
}

const rate = (count: number, ms: number) => (count * 1000) / ms;
const fmt = (n: number) => n.toFixed(1).padStart(8);

async function main(): Promise<void> {
  const count = Number(process.argv[2] ?? 300);
  const cases = new Cases("chat");
  const data = tempDir("tarnwick-chat-bench-");
  let relay: RelayProcess | undefined;
  const clients: Client[] = [];
  try {
    const ready = await cases.run("set-up (relay, two verified clients, warm-up)", async () => {
      relay = await startRelay();
      const a = await openClient(data.path, "ada", relay.url, clients);
      const b = await openClient(data.path, "bo", relay.url, clients);
      for (const [self, other] of [
        [a, b],
        [b, a],
      ]) {
        await self.page.waitForFunction((peerId) => (window as unknown as BenchPage).__bench.verified(peerId), other.peerId, {
          timeout: 30_000,
        });
      }
      const text = "m".repeat(TEXT_LENGTH);
      const chat = (n: number, burst: boolean) =>
        a.page.evaluate(
          ({ peerId, n, burst, text }) => (window as unknown as BenchPage).__bench.chat(peerId, n, burst, text),
          { peerId: b.peerId, n, burst, text },
        );
      const warm = await within("chat warm-up", chat(WARMUP, false));
      await Promise.all([a, b].map((c) => c.page.evaluate((peerId) => (window as unknown as BenchPage).__bench.open(peerId), (c === a ? b : a).peerId)));
      await b.page.evaluate((pong) => (window as unknown as BenchPage).__bench.echo(pong), warm.receipt);
      const raw = (n: number, burst: boolean) =>
        a.page.evaluate(
          ({ n, burst, ping, pong }) => (window as unknown as BenchPage).__bench.raw(n, burst, ping, pong),
          { n, burst, ping: warm.frame, pong: warm.receipt },
        );
      await within("raw warm-up", raw(WARMUP, false));
      return { chat, raw, warm };
    });
    if (ready) {
      const { chat, raw, warm } = ready;
      console.log(`chat bench: ${count} messages of ${TEXT_LENGTH} characters (frame ${warm.frame} B, receipt ${warm.receipt} B), loopback`);
      for (const burst of [false, true]) {
        const mode = burst ? "burst     " : "one by one";
        await cases.run(mode.trim(), async () => {
          const measured = await within(`chat ${mode.trim()}`, chat(count, burst));
          const rawMs = await within(`raw ${mode.trim()}`, raw(count, burst));
          const chatRate = rate(measured.sent, measured.ms);
          const rawRate = rate(count, rawMs);
          console.log(`  ${mode}  chat ${fmt(chatRate)} msg/s   raw ${fmt(rawRate)} round trips/s   ratio ${(chatRate / rawRate).toFixed(2)} (goal >= 0.50)`);
        });
      }
    }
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
