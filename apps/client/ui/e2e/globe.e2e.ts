import { execFileSync } from "node:child_process";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  eventually,
  openPerson,
  RELAY_BINARY,
  ROOT,
  screenshotThemes,
  startRelay,
  tempDir,
  type Person,
  type RelayProcess,
} from "./support";

const SHOTS = join(ROOT, "test-artifacts/e2e/globe");
const LABEL = "Network topology globe showing connected nodes and peers";
const HOSTILE = `<img src=x onerror="window.__pwned=1">`;

interface PageProbe {
  __frames: number;
}

/** Counts animation frames the page asks for, to see whether the globe rests. */
function countFrames(): void {
  const page = window as unknown as PageProbe;
  page.__frames = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    page.__frames += 1;
    return request(callback);
  };
}

/** Makes a relay key in `file` and returns its public key. */
function relayKey(file: string): string {
  return execFileSync(RELAY_BINARY, ["--key-file", file, "--show-public-key"]).toString().trim();
}

const marker = (page: Page, id: string) => page.locator(`[data-marker-id="${id}"]`);

/** Resolves once `id`'s marker stays put on screen: the flight is over. */
async function settled(page: Page, id: string): Promise<void> {
  let last = "";
  await eventually(
    async () => {
      const box = await marker(page, id).boundingBox();
      const now = box ? `${Math.round(box.x)},${Math.round(box.y)}` : "";
      const still = now !== "" && now === last;
      last = now;
      if (!still) await page.waitForTimeout(250);
      return still;
    },
    `the globe to come to rest on ${id}`,
    30_000,
  );
}

describe("network globe over two federated relays", () => {
  const data = tempDir("tarnwick-globe-");
  let berlinRelay: RelayProcess;
  let parisRelay: RelayProcess;
  const people: Person[] = [];

  beforeAll(async () => {
    const keyA = relayKey(join(data.path, "a.key"));
    const keyB = relayKey(join(data.path, "b.key"));
    berlinRelay = await startRelay(0, [
      "--key-file",
      join(data.path, "a.key"),
      "--partner",
      keyB,
      "--geo",
      "52.52,13.40",
    ]);
    parisRelay = await startRelay(0, [
      "--key-file",
      join(data.path, "b.key"),
      "--partner",
      `${keyA}@${berlinRelay.url}`,
      "--geo",
      "48.86,2.35",
    ]);
    await eventually(async () => {
      const res = await fetch(`http://127.0.0.1:${berlinRelay.port}/health`);
      return ((await res.json()) as { nodes: number }).nodes === 2;
    }, "the relays to federate");
  });

  afterAll(async () => {
    for (const person of people) {
      const { code } = await person.stop();
      expect(code).toBe(0);
    }
    await parisRelay?.stop();
    await berlinRelay?.stop();
    data.remove();
  });

  it("draws relays, peers and lines, opens a conversation or a node's details, rests when nothing moves, shows names as text", async () => {
    const ada = await openPerson({
      name: "ada",
      relayUrl: berlinRelay.url,
      dir: join(data.path, "ada"),
      geolocation: { latitude: 51.34, longitude: 12.37 },
      initScript: countFrames,
    });
    people.push(ada);
    const bo = await openPerson({
      name: "bo",
      relayUrl: parisRelay.url,
      dir: join(data.path, "bo"),
      geolocation: { latitude: 45.76, longitude: 4.84 },
    });
    people.push(bo);
    const { page } = ada;

    const globe = page.getByRole("img", { name: LABEL });
    await globe.waitFor();
    const ids = [`srv-${berlinRelay.url}`, `srv-${parisRelay.url}`, `peer-${ada.peerId}`, `peer-${bo.peerId}`];
    for (const id of ids) await marker(page, id).waitFor({ state: "attached", timeout: 30_000 });
    expect(await globe.locator("canvas").count()).toBe(1);
    await settled(page, `peer-${ada.peerId}`);

    // Resting: no frames are drawn while nothing moves.
    await eventually(
      async () => {
        const before = await page.evaluate(() => (window as unknown as PageProbe).__frames);
        await page.waitForTimeout(1000);
        return (await page.evaluate(() => (window as unknown as PageProbe).__frames)) - before <= 2;
      },
      "the globe to stop drawing",
      15_000,
    );

    // The globe's code came as a chunk of its own, not with the page's first script.
    const scripts = await page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .map((e) => e.name)
        .filter((n) => n.endsWith(".js")),
    );
    expect(scripts.length).toBeGreaterThan(1);
    // Nothing was fetched from anywhere but the program itself.
    const origins = await page.evaluate(() => [
      ...new Set(performance.getEntriesByType("resource").map((e) => new URL(e.name).origin)),
    ]);
    expect(origins.filter((o) => o.startsWith("http"))).toEqual([ada.host.origin]);

    await screenshotThemes(page, SHOTS, "landing");

    // Hovering shows the name as plain text.
    const boMarker = marker(page, `peer-${bo.peerId}`);
    await boMarker.hover();
    const tip = boMarker.locator(".globe-marker-tip");
    expect(await tip.textContent()).toBe(`bo (${bo.peerId.slice(-6)})`);
    await eventually(
      async () => (await tip.evaluate((el) => getComputedStyle(el).opacity)) === "1",
      "the tooltip to show",
    );
    await page.screenshot({ path: join(SHOTS, "tooltip.png") });

    // A peer opens the conversation with it.
    await boMarker.click();
    const close = page.getByRole("button", { name: "Close conversation" });
    await close.waitFor();
    expect(await globe.count()).toBe(0);

    // Back on the landing view a new globe flies again; a relay opens its details.
    await close.click();
    const paris = marker(page, `srv-${parisRelay.url}`);
    await paris.waitFor({ state: "attached", timeout: 30_000 });
    await settled(page, `peer-${ada.peerId}`);
    await paris.click();
    await page.getByRole("heading", { name: "Node Info" }).waitFor();
    await page.getByText(parisRelay.url, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
    await page.getByText("48.86, 2.35").waitFor();

    // A name that looks like markup is drawn as the characters it is made of.
    await bridgeCall(bo.page, bo.host.token, "update_display_name", { displayName: HOSTILE });
    await bo.restart();
    const settings = page.getByRole("button", { name: "Settings", exact: true });
    await settings.click();
    await settings.click();
    const renamed = marker(page, `peer-${bo.peerId}`).locator(".globe-marker-tip");
    await eventually(
      async () => (await renamed.textContent()) === `${HOSTILE} (${bo.peerId.slice(-6)})`,
      "bo's new name on the globe",
      30_000,
    );
    expect(await globe.locator("img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();

    // The page may load images from the program only.
    const policy = (await fetch(`${ada.host.origin}/`)).headers.get("content-security-policy") ?? "";
    expect(policy).toContain("img-src 'self' data: blob:;");
  }, 240_000);
});
