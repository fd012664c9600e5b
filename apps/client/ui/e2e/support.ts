import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { at } from "../engine/testing/at";

// Benchmarks compiled elsewhere name the checkout themselves.
export const ROOT = process.env.TARNWICK_ROOT ?? resolve(__dirname, "../../../..");
export const HOST_BINARY = join(ROOT, "build/apps/client/tarnwick");
export const RELAY_BINARY = join(ROOT, "build/apps/relay/tarnwick-relay");
/** The built page, for suites that hand it to their hosts themselves. */
export const UI_DIST = resolve(__dirname, "../dist");
/** The replication extension, for suites that read or write stores with the sqlite3 shell. */
export const EXTENSION = join(ROOT, "apps/client/extensions/crsqlite.so");

export function tempDir(prefix = "tarnwick-e2e-"): { path: string; remove: () => void } {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

/** Resolves with the first line of `child`'s output on `stream` that matches. */
export function waitForLine(
  child: ChildProcess,
  pattern: RegExp,
  what: string,
  stream: "stdout" | "stderr" = "stdout",
  timeoutMs = 20_000,
): Promise<RegExpMatchArray> {
  return new Promise((resolvePromise, reject) => {
    let buffer = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${errors}`)), timeoutMs);
    child.stderr?.on("data", (d: Buffer) => (errors += d.toString()));
    child[stream]?.on("data", (d: Buffer) => {
      buffer += d.toString();
      for (const line of buffer.split("\n")) {
        const m = line.match(pattern);
        if (m) {
          clearTimeout(timer);
          resolvePromise(m);
          return;
        }
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${errors}`));
    });
  });
}

export interface HostProcess {
  url: string;
  origin: string;
  port: number;
  token: string;
  child: ChildProcess;
  /** Sends SIGTERM and resolves with the exit code and standard error. */
  stop(): Promise<{ code: number | null; stderr: string }>;
}

/**
 * Nothing a test starts may reach past loopback: unless a test names them,
 * the default relay is a closed loopback port and the IP lookup is off.
 */
const LOOPBACK_DEFAULTS: Array<[flag: string, value: string]> = [
  ["--relay", "ws://127.0.0.1:9/"],
  ["--ip-geo-endpoint", ""],
];

/** `program` replaces the built host (a copy that an update may overwrite). */
export async function startHost(
  dataDir: string,
  extraArgs: string[] = [],
  env: Record<string, string> = {},
  program = HOST_BINARY,
): Promise<HostProcess> {
  const defaults = LOOPBACK_DEFAULTS.filter(([flag]) => !extraArgs.includes(flag)).flat();
  // While iterating on screens: serve a freshly built UI instead of the one built into the program.
  const uiDir = process.env.TARNWICK_E2E_UI_DIR;
  if (uiDir && !extraArgs.includes("--ui-dir")) defaults.push("--ui-dir", uiDir);
  const child = spawn(program, ["--no-window", "--port", "0", ...defaults, ...extraArgs], {
    env: { ...process.env, TARNWICK_DATA_DIR: dataDir, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr?.on("data", (d: Buffer) => (stderr += d.toString()));
  const match = await waitForLine(child, /^(http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/, "host");
  const exited = new Promise<number | null>((r) => child.on("exit", (code) => r(code)));
  return {
    url: match[0],
    origin: at(match, 1),
    port: Number(match[2]),
    token: at(match, 3),
    child,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      return { code: await exited, stderr };
    },
  };
}

export interface RelayProcess {
  port: number;
  url: string;
  child: ChildProcess;
  /** Sends SIGTERM and resolves with the exit code. */
  stop(): Promise<number | null>;
}

/** Starts the real relay on 127.0.0.1 (port 0: a free one), without STUN or TURN servers. */
export async function startRelay(port = 0, extraArgs: string[] = []): Promise<RelayProcess> {
  const child = spawn(RELAY_BINARY, ["--host", "127.0.0.1", "--port", String(port), ...extraArgs], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = new Promise<number | null>((r) => child.on("exit", (code) => r(code)));
  const match = await waitForLine(child, /listening on 127\.0\.0\.1:(\d+) /, "relay", "stderr");
  const bound = Number(match[1]);
  return {
    port: bound,
    url: `ws://127.0.0.1:${bound}`,
    child,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

export interface IdleCrowd {
  /** How many idle peers are logged in. */
  readonly ready: number;
  stop(): Promise<void>;
}

/**
 * Logs `count` idle peers in to the relay at `relayUrl` (loopback), each with
 * its own key, and resolves once they all are; they stay silent until
 * `stop()`. The crowd runs in a process of its own (`idle-crowd.mjs`), which
 * also ends when this process does, or after `maxSeconds`.
 */
export async function startIdleCrowd(relayUrl: string, count: number, maxSeconds = 900): Promise<IdleCrowd> {
  // A benchmark compiled elsewhere names the script in the checkout.
  const script = process.env.TARNWICK_IDLE_CROWD ?? join(__dirname, "idle-crowd.mjs");
  const child = spawn(process.execPath, [script, relayUrl, String(count), String(maxSeconds)], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const exited = new Promise<void>((r) => child.on("exit", () => r()));
  const match = await waitForLine(child, /^ready (\d+)( failed \d+)?$/m, "idle crowd", "stdout", 120_000);
  const ready = Number(match[1]);
  return {
    ready,
    async stop() {
      if (child.exitCode === null) child.stdin?.end();
      await exited;
    },
  };
}

/**
 * Chromium flags for pages that open peer links on a loopback-only machine:
 * candidates on 127.0.0.1 are gathered only with loopback allowed and camera
 * or microphone permission granted; the fake devices answer that permission
 * without a person.
 */
export const PEER_LINK_FLAGS = [
  "--allow-loopback-in-peer-connection",
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
];

export const BROWSER_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser(): Promise<{ browser: Browser; close: () => Promise<void> }> {
  // Playwright gives the browser a fresh, temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: BROWSER_FLAGS,
  });
  return {
    browser,
    close: async () => {
      await browser.close();
    },
  };
}

/** Calls one command over the host's bridge from inside the page, as the page itself would. */
export function bridgeCall(page: Page, token: string, command: string, args: object): Promise<unknown> {
  return page.evaluate(
    ({ token, command, args }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/bridge`, ["tarnwick-bridge", `token.${token}`]);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, command, args }));
        ws.onerror = () => reject(new Error("bridge unreachable"));
        ws.onmessage = (event) => {
          const reply = JSON.parse(event.data as string) as { error?: string; result?: unknown };
          ws.close();
          if (reply.error) reject(new Error(reply.error));
          else resolve(reply.result);
        };
      }),
    { token, command, args },
  );
}

/**
 * Polls `check` on the test's side until it returns a value other than
 * undefined or false, and resolves with it; rejects after `timeoutMs` with
 * the last error seen.
 */
export async function eventually<T>(
  check: () => T | Promise<T>,
  what: string,
  timeoutMs = 10_000,
): Promise<Exclude<T, false | undefined>> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false) return value as Exclude<T, false | undefined>;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline)
      throw new Error(
        `timed out waiting for ${what}${last ? `: ${last instanceof Error ? String(last) : JSON.stringify(last)}` : ""}`,
      );
    await new Promise((r) => setTimeout(r, 50));
  }
}

export interface PersonOptions {
  /** Also the username and the display name. */
  name: string;
  /** The relay the person's host connects to. */
  relayUrl: string;
  /** Holds the person's store (`store/`) and browser profile (`profile/`); reused by a restart. */
  dir: string;
  viewport?: { width: number; height: number };
  /** Runs in every page before any page script (a suite's probe). */
  initScript?: () => void;
  /** More host flags. */
  hostArgs?: string[];
  /** More host environment (a home folder of its own, a dialog stand-in). */
  hostEnv?: Record<string, string>;
  /** The host program to run; the built one by default. */
  program?: string;
  /** Where the browser's location service puts the person (permission granted); none: no location. */
  geolocation?: { latitude: number; longitude: number };
  /**
   * The suites were written for people who talk to each other: unless this is
   * false, the page asks for a link to every peer the relay lists (as a user
   * who has each of them in a conversation would), so links come up without a
   * click. "lower": only to peers whose id sorts before the person's own, so
   * that of two such people exactly one offers. Suites about who gets a link
   * turn it off.
   */
  linkToListed?: boolean | "lower";
}

/**
 * Run in the page before its scripts: exposes the session and, once it runs,
 * asks for a link to each peer the relay lists, as it is listed ("lower": only
 * to those whose id sorts before its own).
 */
export function askLinksToListed(which: string): void {
  type Session = {
    state: { peers: ReadonlyArray<{ peerId: string }> };
    changes: { subscribe(fn: () => void): () => void };
    wantLink(peerId: string, reason: "conversation"): void;
  };
  const page = window as unknown as { __tarnwickExposeSession?: boolean; __tarnwickSession?: Session };
  page.__tarnwickExposeSession = true;
  const asked = new Set<string>();
  const timer = setInterval(() => {
    const session = page.__tarnwickSession;
    if (!session) return;
    clearInterval(timer);
    const ask = () => {
      const own = (session.state as { identity?: { public_key: string } | null }).identity?.public_key;
      if (own === undefined) return;
      for (const { peerId } of session.state.peers) {
        if (asked.has(peerId) || (which === "lower" && !(peerId < own))) continue;
        asked.add(peerId);
        session.wantLink(peerId, "conversation");
      }
    };
    session.changes.subscribe(ask);
    ask();
  }, 50);
}

/** One user of the program: a host process on their data directory and a Chromium window on it. */
export interface Person {
  name: string;
  /** The host's data directory (tarnwick.db lives here). */
  dataDir: string;
  host: HostProcess;
  context: BrowserContext;
  page: Page;
  /** The identity's public key. */
  peerId: string;
  /** Every console line the person's pages wrote, across restarts. */
  logs: string[];
  /** Closes the browser, then stops the host; resolves with the host's exit code and standard error. */
  stop(): Promise<{ code: number | null; stderr: string }>;
  /**
   * Stops the person and starts them again on the same data directory and
   * browser profile: a new host, unlocked with the same password. Replaces
   * `host`, `context` and `page`; the id stays. `whileStopped` runs in
   * between, when nothing holds the store.
   */
  restart(whileStopped?: () => void | Promise<void>): Promise<void>;
}

/** What a failed test's report shows of one open person: timed console lines and the page. */
export interface OpenPersonView {
  readonly timeline: readonly string[];
  readonly page: () => Page;
}

const openPeople = new Map<string, OpenPersonView>();

/** Every person whose host runs, by name; a failed test saves their logs and pages. */
export function openPeopleViews(): ReadonlyMap<string, OpenPersonView> {
  return openPeople;
}

let stopping: ((name: string, view: OpenPersonView) => Promise<void>) | undefined;

/** Runs `report` as each person is stopped, while their page is still open. */
export function onPersonStopping(report: (name: string, view: OpenPersonView) => Promise<void>): void {
  stopping = report;
}

/** A password a test identity can use; each person has their own. */
export const passwordOf = (name: string) => `${name} keeps a long passphrase 42`;

/**
 * Starts a person's host and Chromium (a persistent profile, so a restart
 * keeps the page's own stores), sets up their identity through the bridge
 * on the first start or unlocks it on later ones, and resolves once the
 * main screen shows. Any number of people can be opened on one relay.
 */
export async function openPerson(options: PersonOptions): Promise<Person> {
  const { name, relayUrl, dir, viewport, initScript, hostArgs = [], hostEnv = {}, program, geolocation } = options;
  const { linkToListed = true } = options;
  const dataDir = join(dir, "store");
  const logs: string[] = [];
  const timeline: string[] = [];

  const launch = async (identity: "setup_identity" | "unlock_identity") => {
    const host = await startHost(dataDir, ["--relay", relayUrl, ...hostArgs], hostEnv, program);
    let context: BrowserContext | undefined;
    try {
      context = await chromium.launchPersistentContext(join(dir, "profile"), {
        executablePath: "/usr/bin/chromium",
        args: [...BROWSER_FLAGS, ...PEER_LINK_FLAGS],
        viewport: viewport ?? { width: 1100, height: 720 },
        geolocation,
      });
      await context.grantPermissions(["camera", "microphone", ...(geolocation ? ["geolocation"] : [])], {
        origin: host.origin,
      });
      if (initScript) await context.addInitScript(initScript);
      if (linkToListed) await context.addInitScript(askLinksToListed, linkToListed === true ? "all" : "lower");
      const page = context.pages()[0] ?? (await context.newPage());
      page.on("console", (message) => {
        logs.push(message.text());
        timeline.push(`${new Date().toISOString()} ${message.type()} ${message.text()}`);
      });
      await page.goto(host.url);
      const credentials =
        identity === "setup_identity"
          ? { username: name, password: passwordOf(name), displayName: name }
          : { password: passwordOf(name) };
      await bridgeCall(page, host.token, identity, credentials);
      const info = (await bridgeCall(page, host.token, "get_identity_info", {})) as { public_key: string };
      // The gate now finds an unlocked identity and shows the main screen.
      await page.reload();
      await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: 30_000 });
      return { host, context, page, peerId: info.public_key };
    } catch (error) {
      await context?.close().catch(() => {});
      await host.stop();
      throw error;
    }
  };

  const first = await launch("setup_identity");
  const person: Person = {
    name,
    dataDir,
    ...first,
    logs,
    async stop() {
      const view = openPeople.get(name);
      if (view) await stopping?.(name, view).catch(() => {});
      openPeople.delete(name);
      await person.context.close().catch(() => {});
      return person.host.stop();
    },
    async restart(whileStopped) {
      const { code, stderr } = await person.stop();
      if (code !== 0) throw new Error(`${name}'s host exited with ${code}: ${stderr}`);
      await whileStopped?.();
      const again = await launch("unlock_identity");
      if (again.peerId !== person.peerId) throw new Error(`${name} came back as another identity`);
      Object.assign(person, again);
      openPeople.set(name, { timeline, page: () => person.page });
    },
  };
  openPeople.set(name, { timeline, page: () => person.page });
  return person;
}

/** One device of an identity, driven through its page's engine rather than its screens. */
export interface Device {
  host: HostProcess;
  context: BrowserContext;
  page: Page;
  /** The identity's `PeerId`. */
  me: string;
}

export interface DeviceOptions {
  relayUrl: string;
  username: string;
  /** The device's data directory and its browser profile (a persistent one, so a device can come back). */
  dataDir: string;
  profileDir: string;
  hostArgs?: readonly string[];
  /** Runs in the page before its own scripts; by default only exposes the session. */
  initScript?: () => void;
  /** How long the session may take to come up (default 30 s). */
  timeoutMs?: number;
  /** As for `openPerson`. */
  linkToListed?: boolean | "lower";
}

/**
 * Starts a host and Chromium for one device, sets up the identity through
 * the bridge when the data directory has none and unlocks it otherwise, and
 * resolves once the page's session holds the identity. The page exposes its
 * session as `window.__tarnwickSession`.
 */
export async function openDevice(options: DeviceOptions): Promise<Device> {
  const { relayUrl, username, dataDir, profileDir, hostArgs = [], timeoutMs = 30_000 } = options;
  const host = await startHost(dataDir, ["--relay", relayUrl, ...hostArgs]);
  let context: BrowserContext | undefined;
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: "/usr/bin/chromium",
      args: [...BROWSER_FLAGS, ...PEER_LINK_FLAGS],
    });
    await context.grantPermissions(["camera", "microphone"], { origin: host.origin });
    await context.addInitScript(
      options.initScript ??
        (() => {
          (window as unknown as { __tarnwickExposeSession: boolean }).__tarnwickExposeSession = true;
        }),
    );
    const ask = options.linkToListed ?? true;
    if (ask) await context.addInitScript(askLinksToListed, ask === true ? "all" : "lower");
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.url);
    const password = passwordOf(username);
    if ((await bridgeCall(page, host.token, "has_identity", {}).catch(() => false)) === true) {
      await bridgeCall(page, host.token, "unlock_identity", { password });
    } else {
      await bridgeCall(page, host.token, "setup_identity", { username, password, displayName: username });
    }
    await page.reload();
    type Exposed = { __tarnwickSession?: { state: { identity: { public_key: string } | null } } };
    await page.waitForFunction(() => (window as unknown as Exposed).__tarnwickSession?.state.identity, null, {
      timeout: timeoutMs,
    });
    const me = await page.evaluate(() => (window as unknown as Exposed).__tarnwickSession!.state.identity!.public_key);
    return { host, context, page, me };
  } catch (error) {
    await context?.close().catch(() => {});
    await host.stop();
    throw error;
  }
}

/**
 * Saves what `page` shows as `<dir>/<name>-light.png` and `<dir>/<name>-dark.png`,
 * then puts the page's theme back as it was.
 */
export async function screenshotThemes(page: Page, dir: string, name: string): Promise<void> {
  mkdirSync(dir, { recursive: true });
  const setDark = (dark: boolean) => page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const theme of ["light", "dark"] as const) {
    await setDark(theme === "dark");
    await page.screenshot({ path: join(dir, `${name}-${theme}.png`), animations: "disabled" });
  }
  await setDark(wasDark);
}
