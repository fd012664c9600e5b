import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  eventually,
  openPerson,
  startIdleCrowd,
  startRelay,
  tempDir,
  type IdleCrowd,
  type Person,
  type RelayProcess,
} from "./support";

/** Idle logged-in peers on the relay beside the two people (CI's figure). */
const CROWD = Number(process.env.TARNWICK_E2E_CROWD ?? 2000);
const MAX_LINKS = 64;

/** What the page keeps for the test; set up before any page script runs. */
interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null; peers: unknown[]; connectedPeerIds: Set<string> };
    linkCounts(): { links: number; proving: number; max: number };
  };
  /** RTCPeerConnections the page made, those not closed yet, and the most at once. */
  __pcs: { created: number; live: number; most: number };
}

/** Counts every RTCPeerConnection the page makes and how many are open at once. */
function probe(): void {
  const page = window as unknown as PageProbe;
  page.__tarnwickExposeSession = true;
  const pcs = (page.__pcs = { created: 0, live: 0, most: 0 });
  const Native = window.RTCPeerConnection;
  class Counted extends Native {
    private counted = true;
    constructor(config?: RTCConfiguration) {
      super(config);
      pcs.created += 1;
      pcs.live += 1;
      pcs.most = Math.max(pcs.most, pcs.live);
      this.addEventListener("connectionstatechange", () => {
        if (this.connectionState === "closed" || this.connectionState === "failed") this.release();
      });
    }
    private release(): void {
      if (!this.counted) return;
      this.counted = false;
      pcs.live -= 1;
    }
    override close(): void {
      this.release();
      super.close();
    }
  }
  window.RTCPeerConnection = Counted;
}

const pcs = (p: Person) => p.page.evaluate(() => (window as unknown as PageProbe).__pcs);
const listed = (p: Person) =>
  p.page.evaluate(() => (window as unknown as PageProbe).__tarnwickSession?.state.peers.length ?? 0);
const linkedTo = (p: Person) =>
  p.page.evaluate(() => [...((window as unknown as PageProbe).__tarnwickSession?.state.connectedPeerIds ?? [])]);

describe(`links on demand among ${CROWD} idle peers`, () => {
  const data = tempDir();
  let relay: RelayProcess;
  let crowd: IdleCrowd | undefined;
  let a: Person;
  let b: Person;

  beforeAll(async () => {
    // One address holds the whole crowd: the relay's per-address cap is raised for it.
    const room = String(CROWD + 100);
    relay = await startRelay(0, ["--max-connections", room, "--max-connections-per-address", room]);
    // The two people come first, so the relay shows them to each other among the first it lists.
    const person = (name: string) =>
      openPerson({ name, relayUrl: relay.url, dir: join(data.path, name), initScript: probe, linkToListed: false });
    a = await person("ada");
    b = await person("bo");
    crowd = await startIdleCrowd(relay.url, CROWD);
    expect(crowd.ready).toBe(CROWD);
  }, 240_000);

  afterAll(async () => {
    await crowd?.stop();
    await a?.stop();
    await b?.stop();
    await relay?.stop();
    data.remove();
  }, 60_000);

  it("A, who never talked to B, opens B and writes; B gets it; neither page holds more than the cap", async () => {
    // Everyone is listed, and nobody is linked: the crowd are strangers, and so are A and B.
    for (const p of [a, b]) await eventually(async () => (await listed(p)) >= CROWD + 1, "the full list", 120_000);
    expect(await linkedTo(a)).toEqual([]);
    expect((await pcs(a)).created).toBe(0);
    expect((await pcs(b)).created).toBe(0);
    // A finds B with the sidebar's search, among thousands online; B is there without a link.
    await a.page.getByRole("searchbox", { name: "Search people or paste a link" }).fill(b.peerId.slice(0, 12));
    const row = a.page.locator(`[data-peer-id="${b.peerId}"]`);
    await row.waitFor({ timeout: 60_000 });
    expect(await row.getAttribute("data-link")).toBe("none");

    // A opens B's conversation and writes at once, before any link is up.
    await row.click();
    const box = a.page.getByRole("textbox", { name: "Message" });
    await box.waitFor({ timeout: 30_000 });
    await box.fill("hello among the crowd");
    await box.press("Enter");

    await eventually(async () => (await linkedTo(b)).includes(a.peerId), "B linked with A", 60_000);
    await b.page.locator(`[data-peer-id="${a.peerId}"]`).click();
    await b.page.getByText("hello among the crowd").waitFor({ timeout: 60_000 });
    // A's screens still answer: the settings open and close.
    await a.page.getByRole("button", { name: "Settings", exact: true }).click();
    await a.page.getByRole("button", { name: "Close settings" }).click({ timeout: 30_000 });

    for (const p of [a, b]) {
      const counted = await pcs(p);
      expect(counted.most).toBeLessThanOrEqual(MAX_LINKS);
      // One link, made on demand, not one per listed peer.
      expect(counted.created).toBeLessThanOrEqual(2);
      const links = await p.page.evaluate(() => (window as unknown as PageProbe).__tarnwickSession!.linkCounts());
      expect(links.links).toBeLessThanOrEqual(links.max);
      expect(links.max).toBe(MAX_LINKS);
    }
  }, 240_000);
});
