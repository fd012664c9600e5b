import { spawnSync } from "node:child_process";
import { copyFileSync, chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  eventually,
  HOST_BINARY,
  openPerson,
  passwordOf,
  ROOT,
  screenshotThemes,
  startRelay,
  tempDir,
  type Person,
  type RelayProcess,
} from "./support";
import { at } from "../engine/testing/at";

const LINK_MS = 30_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/notify");

/**
 * Runs before the page's scripts: every notification the page shows is
 * also written down in `__notifications` (the real one is still shown).
 */
function recordNotifications() {
  const page = window as unknown as { Notification: typeof Notification; __notifications: unknown[] };
  const Real = page.Notification;
  const shown: unknown[] = (page.__notifications = []);
  page.Notification = new Proxy(Real, {
    construct(target, args: [string, NotificationOptions?]) {
      shown.push({ title: args[0], body: args[1]?.body });
      return Reflect.construct(target, args);
    },
    get(target, key) {
      const value: unknown = Reflect.get(target, key, target);
      return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
    },
  });
}

const notifications = (p: Person) =>
  p.page.evaluate(
    () => (window as unknown as { __notifications: Array<{ title: string; body: string }> }).__notifications,
  );

/**
 * Takes the keyboard focus away from the person's window: another window of
 * the same browser comes to the front, with focus emulation off so the page
 * sees its real focus.
 */
async function unfocus(p: Person): Promise<Page> {
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
  const other = await p.context.newPage();
  await other.bringToFront();
  await eventually(async () => !(await p.page.evaluate(() => document.hasFocus())), "the window to lose the focus");
  return other;
}

describe("desktop notifications", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  beforeAll(async () => {
    relay = await startRelay();
    const open = (name: string) =>
      openPerson({ name, relayUrl: relay.url, dir: join(data.path, name), initScript: recordNotifications });
    [ada, bo] = [await open("ada"), await open("bo")];
    await bo.context.grantPermissions(["notifications"], { origin: bo.host.origin });
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  const entry = (self: Person, other: Person) =>
    self.page.getByRole("region", { name: "Peers" }).getByRole("listitem").filter({ hasText: other.name }).last();
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });

  it("a message to a focused window raises none; to an unfocused one exactly one, with the message's text", async () => {
    await entry(ada, bo).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(ada, bo).getByRole("button").first().click();
    await ada.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
    const say = async (text: string) => {
      await composer(ada).fill(text);
      await composer(ada).press("Enter");
    };

    expect(await bo.page.evaluate(() => document.hasFocus())).toBe(true);
    await say("while you look");
    const requests = bo.page.getByRole("region", { name: "Message requests" });
    await requests.getByText("ada").waitFor({ timeout: WAIT_MS });
    expect(await notifications(bo)).toEqual([]);
    // A stranger's first message waits quietly as a request; once accepted, ada's messages alert.
    await requests.getByRole("button", { name: "Accept message request from ada" }).click();
    await entry(bo, ada).getByLabel("1 unread").waitFor({ timeout: WAIT_MS });

    await unfocus(bo);
    await say("while you are away");
    await eventually(async () => (await notifications(bo)).length > 0, "a notification", WAIT_MS);
    // A moment for a second one, which must not come.
    await entry(bo, ada).getByLabel("2 unread").waitFor({ timeout: WAIT_MS });
    expect(await notifications(bo)).toEqual([{ title: "ada", body: "while you are away" }]);
  }, 120_000);
});

/** A local update feed: serves the files of `dir` under /releases/. */
async function feedServer(dir: string): Promise<{ url: string; requests: string[]; close: () => Promise<void> }> {
  const requests: string[] = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url ?? "");
    const name = (req.url ?? "").replace(/^\/releases\//, "");
    const file = join(dir, name);
    if (!req.url?.startsWith("/releases/") || name.includes("/") || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

describe("updates: banner and settings section, never in the middle of a call", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let feed: Awaited<ReturnType<typeof feedServer>>;
  let cy: Person;
  let dee: Person;
  const NEWER = "1000.0.0";
  const programDir = join(data.path, "program");
  const program = join(programDir, "tarnwick");
  const marker = join(data.path, "release-ran");
  /** Addresses the program printed after its first start: one per relaunch. */
  const addresses: RegExpMatchArray[] = [];

  beforeAll(async () => {
    relay = await startRelay();
    // The program runs from a copy of its own, which the update replaces.
    spawnSync("mkdir", ["-p", programDir]);
    copyFileSync(HOST_BINARY, program);
    chmodSync(program, 0o755);
    // A key made for this run; the release is a script that writes down how
    // it was started and then runs the real program with those arguments.
    // It runs a fresh copy each time: the program updates whatever file it
    // runs from, which must never be the build's own.
    const keys = spawnSync("minisign", [
      "-G",
      "-W",
      "-p",
      join(data.path, "key.pub"),
      "-s",
      join(data.path, "key.sec"),
    ]);
    expect(keys.status, String(keys.stderr)).toBe(0);
    const pristine = join(data.path, "pristine");
    copyFileSync(HOST_BINARY, pristine);
    const release = join(data.path, "release");
    writeFileSync(
      release,
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nrun='${programDir}/run-'$$\ncp '${pristine}' "$run" && chmod 755 "$run" && exec "$run" "$@"\nexit 1\n`,
    );
    chmodSync(release, 0o755);
    const releases = join(data.path, "releases");
    feed = await feedServer(releases);
    const made = spawnSync(join(ROOT, "scripts/release.sh"), [
      "--key",
      join(data.path, "key.sec"),
      "--base-url",
      `${feed.url}/`,
      "--version",
      NEWER,
      "--program",
      release,
      "--notes",
      "Made for the test.",
      "--out",
      releases,
    ]);
    expect(made.status, String(made.stderr)).toBe(0);
    cy = await openPerson({
      name: "cy",
      relayUrl: relay.url,
      dir: join(data.path, "cy"),
      program,
      hostEnv: {
        TARNWICK_UPDATE_URL: feed.url,
        TARNWICK_UPDATE_PUBKEY: readFileSync(join(data.path, "key.pub"), "utf8"),
      },
    });
    let buffer = "";
    cy.host.child.stdout?.on("data", (d: Buffer) => {
      buffer += d.toString();
      const lines = buffer.split("\n");
      buffer = lines.pop() ?? "";
      for (const line of lines) {
        const m = line.match(/^(http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/);
        if (m) addresses.push(m);
      }
    });
    dee = await openPerson({ name: "dee", relayUrl: relay.url, dir: join(data.path, "dee") });
  }, 120_000);

  afterAll(async () => {
    for (const p of [cy, dee]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    await feed?.close();
    data.remove();
  });

  const button = (p: Person, name: string) => p.page.getByRole("button", { name, exact: true });
  const banner = () => cy.page.getByRole("status", { name: "Update" });
  const downloads = () => feed.requests.filter((r) => r === `/releases/tarnwick-${NEWER}-linux-x86_64`).length;

  /** Waits for the `n`-th relaunch, checks how the release was started, and unlocks the new program. */
  async function relaunched(n: number): Promise<void> {
    const address = await eventually(() => addresses[n - 1], `relaunch ${n}`, WAIT_MS);
    const args = readFileSync(marker, "utf8").split("\n");
    expect(args.slice(0, 3)).toEqual(["--no-window", "--port", "0"]);
    expect(args).toContain(relay.url);
    await cy.page.goto(address[0]);
    await bridgeCall(cy.page, at(address, 3), "unlock_identity", { password: passwordOf("cy") });
    await cy.page.reload();
    await button(cy, "Settings").waitFor({ timeout: WAIT_MS });
  }

  it("the banner's update installs during a call, and the relaunch waits until the call ends", async () => {
    // The layout checks at once: the banner offers the release.
    await banner().getByText(`v${NEWER} available`).waitFor({ timeout: WAIT_MS });
    await screenshotThemes(cy.page, SHOTS, "update-banner");

    const peers = cy.page.getByRole("region", { name: "Peers" });
    const entry = peers.getByRole("listitem").filter({ hasText: "dee" }).last();
    await entry.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry.getByRole("button").first().click();
    await button(cy, "Audio call").click();
    await dee.page.getByRole("region", { name: "Incoming call" }).waitFor({ timeout: WAIT_MS });
    await button(dee, "Accept").click();
    const status = cy.page.getByRole("status", { name: "Call status" });
    await expect.poll(() => status.textContent(), { timeout: WAIT_MS }).toMatch(/^\d+:\d\d$/);

    await banner().getByRole("button", { name: "Update", exact: true }).click();
    await banner().getByText("Update installed. tarnwick restarts when the call ends.").waitFor({ timeout: WAIT_MS });
    expect(readFileSync(program, "utf8")).toContain("release-ran");
    expect(downloads()).toBe(1);
    await screenshotThemes(cy.page, SHOTS, "update-waiting-for-call");
    // Still the same program, still in the call.
    expect(existsSync(marker)).toBe(false);
    expect(await status.textContent()).toMatch(/^\d+:\d\d$/);

    await button(cy, "End call").click();
    await relaunched(1);
  }, 150_000);

  it("the settings section checks, installs the signed release and relaunches", async () => {
    const { page } = cy;
    await button(cy, "Settings").click();
    const section = page.getByRole("region", { name: "Updates" });
    await section.getByRole("button", { name: "Check for updates" }).click();
    await section.getByText(`Update available: ${NEWER}`).waitFor({ timeout: WAIT_MS });
    await section.scrollIntoViewIfNeeded();
    await screenshotThemes(page, SHOTS, "settings-update-available");
    await section.getByRole("button", { name: "Download and install" }).click();
    await relaunched(2);
    expect(downloads()).toBe(2);
  }, 120_000);
});
