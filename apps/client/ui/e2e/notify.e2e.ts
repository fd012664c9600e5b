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
      const value = Reflect.get(target, key, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}

const notifications = (p: Person) =>
  p.page.evaluate(() => (window as unknown as { __notifications: Array<{ title: string; body: string }> }).__notifications);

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
    await entry(bo, ada).getByLabel("1 unread").waitFor({ timeout: WAIT_MS });
    expect(await notifications(bo)).toEqual([]);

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

describe("updates from the settings panel", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let feed: Awaited<ReturnType<typeof feedServer>>;
  let cy: Person;
  const NEWER = "1000.0.0";
  const programDir = join(data.path, "program");
  const program = join(programDir, "tarnwick");
  const marker = join(data.path, "release-ran");

  beforeAll(async () => {
    relay = await startRelay();
    // The program runs from a copy of its own, which the update replaces.
    spawnSync("mkdir", ["-p", programDir]);
    copyFileSync(HOST_BINARY, program);
    chmodSync(program, 0o755);
    // A key made for this run; the release is a script that writes down how
    // it was started and then runs the real program with those arguments.
    const keys = spawnSync("minisign", ["-G", "-W", "-p", join(data.path, "key.pub"), "-s", join(data.path, "key.sec")]);
    expect(keys.status, String(keys.stderr)).toBe(0);
    const release = join(data.path, "release");
    writeFileSync(release, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nexec '${HOST_BINARY}' "$@"\n`);
    chmodSync(release, 0o755);
    const releases = join(data.path, "releases");
    feed = await feedServer(releases);
    const made = spawnSync(join(ROOT, "scripts/release.sh"), [
      "--key", join(data.path, "key.sec"),
      "--base-url", `${feed.url}/`,
      "--version", NEWER,
      "--program", release,
      "--notes", "Made for the test.",
      "--out", releases,
    ]);
    expect(made.status, String(made.stderr)).toBe(0);
    cy = await openPerson({
      name: "cy",
      relayUrl: relay.url,
      dir: join(data.path, "cy"),
      program,
      hostEnv: { TARNWICK_UPDATE_URL: feed.url, TARNWICK_UPDATE_PUBKEY: readFileSync(join(data.path, "key.pub"), "utf8") },
    });
  }, 90_000);

  afterAll(async () => {
    await cy?.stop();
    await relay?.stop();
    await feed?.close();
    data.remove();
  });

  it("the banner offers the release; the settings section checks, installs the signed release and relaunches", async () => {
    const { page } = cy;
    // The layout checks at once: the banner offers the release.
    const banner = page.getByRole("status", { name: "Update" });
    await banner.getByText(`v${NEWER} available`).waitFor({ timeout: WAIT_MS });
    await screenshotThemes(page, SHOTS, "update-banner");

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const section = page.getByRole("region", { name: "Updates" });
    await section.getByRole("button", { name: "Check for updates" }).click();
    await section.getByText(`Update available: ${NEWER}`).waitFor({ timeout: WAIT_MS });
    await section.scrollIntoViewIfNeeded();
    await screenshotThemes(page, SHOTS, "settings-update-available");

    // Lines the program prints from now on: the relaunched one prints its address again.
    const printed: string[] = [];
    cy.host.child.stdout?.on("data", (d: Buffer) => printed.push(...d.toString().split("\n")));
    await section.getByRole("button", { name: "Download and install" }).click();
    const address = await eventually(
      () => printed.map((l) => l.match(/^(http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/)).find((m) => m !== null),
      "the relaunched program's address",
      WAIT_MS,
    );
    // The installed release ran, started with the program's own arguments.
    const args = readFileSync(marker, "utf8").split("\n");
    expect(args.slice(0, 3)).toEqual(["--no-window", "--port", "0"]);
    expect(args).toContain(relay.url);
    expect(readFileSync(program, "utf8")).toContain("release-ran");
    expect(feed.requests.filter((r) => r === `/releases/tarnwick-${NEWER}-linux-x86_64`)).toHaveLength(1);

    // The relaunched program opens on the same store: unlock, and the main screen is back.
    await page.goto(address[0]);
    await bridgeCall(page, address[3], "unlock_identity", { password: passwordOf("cy") });
    await page.reload();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: WAIT_MS });
  }, 120_000);
});
