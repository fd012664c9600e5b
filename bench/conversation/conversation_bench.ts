// Conversation view benchmark: a long conversation opened and scrolled in
// Chromium, the way a person does it (the built host with its embedded
// screens, Debian's Chromium, the real relay on loopback). Nothing here
// passes or fails; every figure stands next to baselines from the same run.
//
//   open      from the click on the conversation in the sidebar to the
//             first frame painted after its rows are in the page with their
//             text, decrypted (median)
//   scroll    frame times while the list scrolls up a fixed distance every
//             frame: the interval between requestAnimationFrame callbacks
//             (p50, p95, max) and each frame's own work, from its callback to
//             the first task after it was rendered (work95: its p95); "wait"
//             is the share of frames that showed a row still decrypting
//   jump      the same while every frame lands somewhere else in the list
//             (each frame draws a window of rows it has never drawn)
//
// The messages go straight into the store (the sqlite3 shell with the
// replication extension loaded) while the person is stopped, as the program
// keeps a direct conversation: each body encrypted for its place (its id,
// its direction) by the core of its writer, the person's own through its
// bridge and each peer's (a `tarnwick --stdio` of its own identity), and the
// peer's key pinned, so that the view decrypts what it shows, as it does for
// real messages.
//
// Baselines: the same page idle (the display's own frame interval), a
// conversation of one message, and one of 200 messages (every row drawn,
// no windowing). Goals for the long one: first rows within 1000 ms, the
// 95th percentile of frame times within 16.7 ms.
//
// Usage: node conversation_bench.js [MESSAGES]   (TARNWICK_ROOT names the checkout)
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { bridgeCall, HOST_BINARY, openPerson, startRelay, tempDir, type Person, type RelayProcess } from "../../apps/client/ui/e2e/support";
import { Cases, within as withinMs } from "../support/cases";
import { StdioBridge } from "../support/stdio-bridge";

const OPEN_REPEATS = 5;
const SCROLL_FRAMES = 300;
const JUMP_FRAMES = 150;
const SCROLL_STEP_PX = 150;
/** A measurement that has not finished by then is reported as not measured. */
const PHASE_MS = 120_000;

interface Conversation {
  name: string;
  peerId: string;
  count: number;
  /** The peer's X25519 public key (hex), pinned for it in the store. */
  x25519: string;
  /** The peer's own core, which writes its side of the conversation. */
  core: StdioBridge;
}

/** One stored message of a conversation: its id, time and writer, fixed before its body is sealed to them. */
interface Slot {
  id: string;
  ts: number;
  theirs: boolean;
}

interface FrameFigures {
  /** Intervals between animation frames. */
  p50: number;
  p95: number;
  max: number;
  /** From a frame's callback to the first task after its rendering: the frame's own work. */
  workP95: number;
  /** Share of frames that showed a row whose text was still being decrypted. */
  waiting: number;
  frames: number;
}

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/** A ULID for `ms` with a counter in the random part, so ids sort as written. */
function ulid(ms: number, n: number): string {
  let time = "";
  for (let i = 0, t = ms; i < 10; i++, t = Math.floor(t / 32)) time = CROCKFORD[t % 32] + time;
  let rest = "";
  for (let i = 0, r = n; i < 16; i++, r = Math.floor(r / 32)) rest = CROCKFORD[r % 32] + rest;
  return time + rest;
}

const WORDS = "the heron left at dawn and came back with the tide while the kettle sang on the stove".split(" ");

/** Bodies of mixed length: short replies, sentences, and now and then several lines or markup. */
function body(i: number): string {
  const words = 3 + ((i * 7919) % 40);
  let text = Array.from({ length: words }, (_, k) => WORDS[(i + k * 3) % WORDS.length]).join(" ");
  if (i % 11 === 0) text += "\nsecond line\nthird line";
  if (i % 13 === 0) text = `**${text.slice(0, 20)}** ${text.slice(20)} https://example.test/${i}.`;
  return text;
}

const sqlText = (s: string) => `'${s.replaceAll("'", "''")}'`;

/** A peer with an identity and a core of its own (no window): it seals the messages it wrote. */
async function openPeer(dir: string, name: string, count: number): Promise<Conversation> {
  mkdirSync(dir, { recursive: true });
  const core = new StdioBridge(HOST_BINARY, dir);
  await core.call("setup_identity", { username: name, password: `a long bench passphrase of ${name}`, displayName: name });
  const info = (await core.call("get_identity_info")) as { public_key: string };
  const x25519 = (await core.call("get_x25519_public_key")) as string;
  return { name, peerId: info.public_key, count, x25519, core };
}

/** Each conversation's messages: one a minute up to now, ids in that order; two of three are the peer's. */
function plan(conversations: Conversation[], now: number): Slot[][] {
  let n = 0;
  return conversations.map((c) => {
    const start = now - c.count * 60_000;
    return Array.from({ length: c.count }, (_, i) => {
      const ts = start + i * 60_000;
      // The first is theirs: the sidebar names a conversation after its peer's messages.
      return { id: ulid(ts, n++), ts, theirs: i % 3 !== 1 };
    });
  });
}

/** `encrypt_for_peer` arguments for a message `to` the holder of `toKey`: bound to its id, as the engine sends it. */
const sealArgs = (toKey: string, to: string, messageId: string, plaintext: string) => ({
  remoteX25519PublicHex: toKey,
  remotePeerId: to,
  plaintext,
  messageId,
  kind: "message",
});

/**
 * Every conversation's bodies sealed by their writers: the person's own
 * through one bridge socket with many requests in flight, the peer's by its
 * core (its requests in flight too).
 */
async function encryptBodies(person: Person, conversations: Conversation[], slots: Slot[][]): Promise<string[][]> {
  const me = person.peerId;
  const myKey = (await bridgeCall(person.page, person.host.token, "get_x25519_public_key", {})) as string;
  const out = conversations.map((c) => new Array<string>(c.count));
  const mine = conversations.flatMap((c, k) =>
    (slots[k] ?? []).flatMap((slot, i) => (slot.theirs ? [] : [{ k, i, args: sealArgs(c.x25519, c.peerId, slot.id, body(i)) }])),
  );
  const theirs = conversations.flatMap((c, k) =>
    (slots[k] ?? []).flatMap((slot, i) =>
      slot.theirs ? [c.core.call("encrypt_for_peer", sealArgs(myKey, me, slot.id, body(i))).then((b) => void (out[k]![i] = b as string))] : [],
    ),
  );
  const sealed = await person.page.evaluate(
    ({ token, requests }) =>
      new Promise<string[]>((resolve, reject) => {
        const out = new Array<string>(requests.length);
        if (requests.length === 0) return resolve(out);
        const ws = new WebSocket(`ws://${location.host}/bridge`, ["tarnwick-bridge", `token.${token}`]);
        let sent = 0;
        let done = 0;
        const send = () => {
          while (sent < requests.length && sent - done < 256) {
            ws.send(JSON.stringify({ id: sent, command: "encrypt_for_peer", args: requests[sent] }));
            sent += 1;
          }
        };
        ws.onopen = send;
        ws.onerror = () => reject(new Error("bridge unreachable"));
        ws.onmessage = (event) => {
          const reply = JSON.parse(event.data);
          if (reply.error) return reject(new Error(reply.error));
          out[reply.id] = reply.result;
          if (++done === requests.length) {
            ws.close();
            resolve(out);
          } else send();
        };
      }),
    { token: person.host.token, requests: mine.map((m) => m.args) },
  );
  mine.forEach((m, j) => (out[m.k]![m.i] = sealed[j]!));
  await Promise.all(theirs);
  // The view must open both sides' bodies, or it measures failed decryptions.
  for (const [k, c] of conversations.entries()) {
    for (const [i, slot] of (slots[k] ?? []).slice(0, 2).entries()) {
      const text = await bridgeCall(person.page, person.host.token, "decrypt_from_peer", {
        remoteX25519PublicHex: c.x25519,
        remotePeerId: c.peerId,
        ciphertextHex: out[k]![i],
        senderPeerId: slot.theirs ? c.peerId : me,
        messageId: slot.id,
        kind: "message",
        fromStore: true,
      });
      if (text !== body(i)) throw new Error(`${c.name}: message ${i} does not open as written`);
    }
  }
  return out;
}

/** Writes the conversations (their encrypted bodies) and the peers' keys straight into the stopped person's store, one transaction. */
function seed(dataDir: string, me: string, conversations: Conversation[], slots: Slot[][], sealed: string[][]): void {
  const lines = ["BEGIN;"];
  const now = Date.now();
  for (const c of conversations) {
    lines.push(`INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES (${sqlText(c.peerId)}, ${sqlText(c.x25519)}, ${now}, ${now});`);
  }
  for (const [k, c] of conversations.entries()) {
    for (let i = 0; i < c.count; i++) {
      const { id, ts, theirs } = slots[k]![i]!;
      lines.push(
        "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type) VALUES (" +
          [
            sqlText(id),
            sqlText(theirs ? c.peerId : me),
            sqlText(theirs ? c.name : "ada"),
            sqlText(theirs ? me : c.peerId),
            sqlText(sealed[k]![i]!),
            String(ts),
            "1",
            "'text'",
          ].join(", ") +
          ");",
      );
    }
  }
  lines.push("COMMIT;", "SELECT crsql_finalize();");
  const script = join(dataDir, "seed.sql");
  writeFileSync(script, lines.join("\n"));
  // The messages table replicates: its triggers need the extension the program loads.
  const extension = join(dirname(HOST_BINARY), "extensions", "crsqlite");
  execFileSync("sqlite3", [join(dataDir, "tarnwick.db"), `.load ${extension}`, `.read ${script}`], { stdio: ["ignore", "ignore", "inherit"] });
}

const within = <T>(what: string, work: Promise<T>) => withinMs(what, work, PHASE_MS);

/**
 * Runs `frames` animation frames, moving the list at the start of each
 * ("scroll": a fixed distance up, from the end again at the top; "jump":
 * to a place drawn from a fixed sequence; "idle": not at all), and measures
 * the intervals between frames and each frame's own work.
 */
function frameTimes(person: Person, frames: number, mode: "idle" | "scroll" | "jump", stepPx: number): Promise<FrameFigures> {
  return person.page.evaluate(
    ({ frames, mode, stepPx }) =>
      new Promise<FrameFigures>((resolve) => {
        const list = document.querySelector<HTMLElement>('[role="log"][aria-label="Messages"]');
        const gaps: number[] = [];
        const work: number[] = [];
        let waiting = 0;
        // A message posted from the frame's callback is handled after the frame is rendered.
        const after = new MessageChannel();
        let frameStart = 0;
        after.port1.onmessage = () => work.push(performance.now() - frameStart);
        let last = 0;
        let i = 0;
        let seed = 12345;
        const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
        const percentile = (values: number[], q: number) => {
          const sorted = [...values].sort((a, b) => a - b);
          return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
        };
        const tick = (now: number) => {
          frameStart = performance.now();
          if (last) gaps.push(now - last);
          last = now;
          // What the previous frame showed.
          if (list?.querySelector("[data-decrypting]")) waiting += 1;
          if (list && mode === "scroll") {
            list.scrollTop = list.scrollTop <= 0 ? list.scrollHeight : list.scrollTop - stepPx;
          } else if (list && mode === "jump") {
            list.scrollTop = random() * (list.scrollHeight - list.clientHeight);
          }
          after.port2.postMessage(0);
          if (++i <= frames) requestAnimationFrame(tick);
          else
            resolve({
              p50: percentile(gaps, 0.5),
              p95: percentile(gaps, 0.95),
              max: Math.max(...gaps),
              workP95: percentile(work, 0.95),
              waiting: waiting / Math.max(1, i),
              frames: gaps.length,
            });
        };
        requestAnimationFrame(tick);
      }),
    { frames, mode, stepPx },
  );
}

/** Clicks the conversation's sidebar entry and resolves with the time to the first painted frame of its rows. */
async function openOnce(person: Person, name: string): Promise<number> {
  const ms = await person.page.evaluate(
    (name) =>
      new Promise<number>((resolve, reject) => {
        const entry = Array.from(document.querySelectorAll<HTMLButtonElement>('section[aria-label="recent"] button')).find((b) =>
          b.textContent?.startsWith(`${name} (offline)`),
        );
        if (!entry) return reject(new Error(`no sidebar entry for ${name}`));
        const start = performance.now();
        entry.click();
        const check = () => {
          const list = document.querySelector('[role="log"][aria-label="Messages"]');
          const rows = list?.querySelectorAll("[data-message-id]").length ?? 0;
          // Rows in the page with their text: the frame after this one has painted them.
          if (rows > 0 && !list?.querySelector("[data-decrypting]")) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    name,
  );
  // Let the opening settle (the view keeps to the end for half a second), then close it.
  await person.page.waitForTimeout(700);
  await person.page.getByRole("button", { name: "Close conversation" }).click();
  await person.page.getByRole("log", { name: "Messages" }).waitFor({ state: "detached" });
  return ms;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (n: number | undefined) => (n === undefined ? "-" : n.toFixed(1)).padStart(7);
const share = (n: number | undefined) => (n === undefined ? "-" : `${Math.round(n * 100)}%`).padStart(6);
const frames = (f: FrameFigures | undefined) => `${ms(f?.p50)}${ms(f?.p95)}${ms(f?.max)}${ms(f?.workP95)}${share(f?.waiting)}`;
const ratio = (a?: number, b?: number) => (a !== undefined && b ? (a / b).toFixed(2) : "-");

async function main(): Promise<void> {
  const count = Number(process.argv[2] ?? 50_000);
  const cases = new Cases("conversation");
  const data = tempDir("tarnwick-conversation-bench-");
  let relay: RelayProcess | undefined;
  let ada: Person | undefined;
  const conversations: Conversation[] = [];
  try {
    const person = await cases.run("set-up (relay, a person with the conversations stored)", async () => {
      for (const [name, n] of [["one", 1], ["twohundred", 200], ["long", count]] as const) {
        conversations.push(await within(`setting up the peer ${name}`, openPeer(join(data.path, name), name, n)));
      }
      relay = await startRelay();
      ada = await openPerson({ name: "ada", relayUrl: relay.url, dir: join(data.path, "ada"), viewport: { width: 1100, height: 800 } });
      const person = ada;
      const me = person.peerId;
      const seeded = Date.now();
      const slots = plan(conversations, seeded);
      const sealed = await within("encrypting the bodies", encryptBodies(person, conversations, slots));
      const encrypted = Date.now();
      await person.restart(() => seed(person.dataDir, me, conversations, slots, sealed));
      // The session loads every conversation at start; the sidebar lists them once it has.
      for (const c of conversations) {
        await person.page
          .locator('section[aria-label="recent"] button')
          .filter({ hasText: `${c.name} (offline)` })
          .waitFor({ timeout: PHASE_MS });
      }
      console.log(
        `conversation bench: ${count} messages; encrypted in ${((encrypted - seeded) / 1000).toFixed(1)} s, ` +
          `stored, restarted and listed in ${((Date.now() - encrypted) / 1000).toFixed(1)} s; ` +
          `Chromium ${person.page.viewportSize()?.width}x${person.page.viewportSize()?.height}`,
      );
      return person;
    });
    if (!person) return;

    const idle = await cases.run("idle frames", () => within("idle frames", frameTimes(person, SCROLL_FRAMES, "idle", 0)));
    // Per conversation: its label, the first opening (nothing decrypted yet), the median opening, scrolling and jumping.
    const rows: Array<[string, number | undefined, number | undefined, FrameFigures | undefined, FrameFigures | undefined]> = [
      ["idle page", undefined, undefined, idle, undefined],
    ];
    for (const c of conversations) {
      const opens = await cases.run(`opening ${c.name}`, async () => {
        const opens: number[] = [];
        for (let r = 0; r < OPEN_REPEATS; r++) opens.push(await within(`opening ${c.name}`, openOnce(person, c.name)));
        return opens;
      });
      let scroll: FrameFigures | undefined;
      let jump: FrameFigures | undefined;
      if (c.count > 1) {
        await cases.run(`scrolling and jumping in ${c.name}`, async () => {
          await person.page.locator('section[aria-label="recent"] button').filter({ hasText: `${c.name} (offline)` }).click();
          await person.page.locator('[role="log"] [data-message-id]').first().waitFor();
          await person.page.waitForTimeout(700);
          scroll = await within(`scrolling ${c.name}`, frameTimes(person, SCROLL_FRAMES, "scroll", SCROLL_STEP_PX));
          jump = await within(`jumping in ${c.name}`, frameTimes(person, JUMP_FRAMES, "jump", 0));
          await person.page.getByRole("button", { name: "Close conversation" }).click();
        });
      }
      rows.push([`${c.count} message${c.count === 1 ? "" : "s"}`, opens?.[0], opens && median(opens), scroll, jump]);
    }

    const head = "  p50    p95    max  work95  wait";
    console.log(`  ${"".padEnd(16)}${"open ms: first".padStart(15)} median   scroll frame ms:${head}   jump frame ms:${head}`);
    for (const [label, first, open, scroll, jump] of rows) {
      console.log(`  ${label.padEnd(16)}${ms(first).padStart(15)}${ms(open)}   ${"".padEnd(16)}${frames(scroll)}   ${"".padEnd(14)}${frames(jump)}`);
    }
    const [, , small, long] = rows;
    console.log(
      `  ratios ${count} / 200 messages: first open ${ratio(long[1], small[1])}, open ${ratio(long[2], small[2])}, ` +
        `scroll work p95 ${ratio(long[3]?.workP95, small[3]?.workP95)}, jump work p95 ${ratio(long[4]?.workP95, small[4]?.workP95)}; ` +
        `scroll interval p95 / idle ${ratio(long[3]?.p95, idle?.p95)}`,
    );
    console.log(
      `  goals for ${count}: first rows within 1000 ms at the first opening (${(long[1] ?? Infinity) <= 1000 ? "met" : "missed"}), ` +
        `scroll frame p95 within 16.7 ms (work ${(long[3]?.workP95 ?? Infinity) <= 16.7 ? "met" : "missed"}, ` +
        `interval ${(long[3]?.p95 ?? Infinity) <= Math.max(16.7, idle?.p95 ?? Infinity) ? "met" : "missed"})`,
    );
  } catch (error) {
    cases.fail("the run", error);
  } finally {
    await ada?.stop().catch((error: unknown) => cases.fail("stopping ada", error));
    for (const c of conversations) await c.core.close().catch((error: unknown) => cases.fail(`stopping the peer ${c.name}`, error));
    await relay?.stop().catch((error: unknown) => cases.fail("stopping the relay", error));
    data.remove();
    cases.finish();
  }
}

void main();
