import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

// Benchmarks compiled elsewhere name the checkout themselves.
export const ROOT = process.env.TARNWICK_ROOT ?? resolve(__dirname, "../../../..");
export const HOST_BINARY = join(ROOT, "build/apps/client/tarnwick");
export const RELAY_BINARY = join(ROOT, "build/apps/relay/tarnwick-relay");

export function tempDir(prefix = "tarnwick-e2e-"): { path: string; remove: () => void } {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

/** Resolves with the first line of `child`'s output on `stream` that matches. */
function waitForLine(
  child: ChildProcess,
  pattern: RegExp,
  what: string,
  stream: "stdout" | "stderr" = "stdout",
): Promise<RegExpMatchArray> {
  return new Promise((resolvePromise, reject) => {
    let buffer = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${errors}`)), 20_000);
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

export async function startHost(
  dataDir: string,
  extraArgs: string[] = [],
  env: Record<string, string> = {},
): Promise<HostProcess> {
  const defaults = LOOPBACK_DEFAULTS.filter(([flag]) => !extraArgs.includes(flag)).flat();
  const child = spawn(HOST_BINARY, ["--no-window", "--port", "0", ...defaults, ...extraArgs], {
    env: { ...process.env, TARNWICK_DATA_DIR: dataDir, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr?.on("data", (d: Buffer) => (stderr += d.toString()));
  const match = await waitForLine(child, /^(http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/, "host");
  const exited = new Promise<number | null>((r) => child.on("exit", (code) => r(code)));
  return {
    url: match[0],
    origin: match[1],
    port: Number(match[2]),
    token: match[3],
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
          const reply = JSON.parse(event.data);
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
export async function eventually<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000): Promise<Exclude<T, false | undefined>> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false) return value as Exclude<T, false | undefined>;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
