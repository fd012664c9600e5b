import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPerson, ROOT, screenshotThemes, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Finding people through the sidebar, with the real relay, hosts and Chromium:
// by the search, and from a link a person shares while they are away.
const LINK_MS = 45_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/sidebar");

describe("finding a person from the sidebar", () => {
  const data = tempDir();
  let relay: RelayProcess;
  const people: Person[] = [];
  let cyLink = "";

  const open = async (name: string) => {
    const p = await openPerson({
      name,
      relayUrl: relay.url,
      dir: join(data.path, name),
      viewport: { width: 1100, height: 760 },
    });
    people.push(p);
    return p;
  };
  const sidebar = (p: Person) => p.page.getByRole("complementary", { name: "Sidebar" });
  const search = (p: Person) => sidebar(p).getByRole("searchbox", { name: "Search people or paste a link" });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
  const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
  const row = (p: Person, peerId: string) => sidebar(p).locator(`[data-peer-id="${peerId}"]`);
  /** A stranger's first message arrives as a request; accepted, it is a conversation of the list. */
  async function accept(p: Person, from: Person): Promise<void> {
    const request = sidebar(p)
      .getByRole("region", { name: "Message requests" })
      .locator(`li[data-request="${from.peerId}"]`);
    await request.waitFor({ timeout: LINK_MS });
    await request.getByRole("button", { name: `Accept message request from ${from.name}` }).click();
    await request.waitFor({ state: "detached", timeout: WAIT_MS });
  }

  beforeAll(async () => {
    relay = await startRelay();
    // cy is the one who shares a link; ada and bo come only once cy has gone, so nobody has linked with cy yet.
    const cy = await open("cy");
    await cy.page.getByRole("button", { name: "Settings", exact: true }).click();
    const yourLink = cy.page.getByRole("region", { name: "Your link" });
    cyLink = (await yourLink.getByTestId("peer-link").textContent({ timeout: WAIT_MS })) ?? "";
    await yourLink.getByRole("img", { name: "QR code of your link" }).waitFor();
    await screenshotThemes(cy.page, SHOTS, "settings-link");
  }, 180_000);

  afterAll(async () => {
    for (const p of people) await p.stop();
    await relay?.stop();
    data.remove();
  });

  it("ada writes to cy from cy's pasted link while cy is away; it waits, and arrives when cy is back", async () => {
    const [cy] = people as [Person];
    expect(cyLink).toBe(`tarnwick:peer/${cy.peerId}?name=cy`);
    let ada!: Person;
    await cy.restart(async () => {
      ada = await open("ada");
      await search(ada).fill("");
      await search(ada).fill(`tarnwick:peer/${cy.peerId}x`);
      await sidebar(ada).getByRole("alert").getByText("64 hexadecimal characters").waitFor({ timeout: WAIT_MS });
      await search(ada).fill(cyLink);
      await sidebar(ada).getByRole("button", { name: "Write to cy" }).click();
      await ada.page.getByRole("heading", { name: "cy" }).waitFor({ timeout: WAIT_MS });
      await composer(ada).fill("hello cy, from your link");
      await composer(ada).press("Enter");
      await ada.page.getByRole("status").filter({ hasText: "1 message waiting" }).waitFor({ timeout: WAIT_MS });
      await row(ada, cy.peerId).filter({ hasText: "1 waiting" }).waitFor({ timeout: WAIT_MS });
      await screenshotThemes(ada.page, SHOTS, "ada-waiting-for-cy");
    });
    // cy is back on the relay: the link forms, the key is proven, and what waited goes out.
    await accept(cy, ada);
    await row(cy, ada.peerId).filter({ hasText: "hello cy, from your link" }).waitFor({ timeout: LINK_MS });
    await ada.page
      .getByRole("status")
      .filter({ hasText: "1 message waiting" })
      .waitFor({ state: "detached", timeout: LINK_MS });
    await messages(ada).getByText("hello cy, from your link").waitFor({ timeout: WAIT_MS });
  }, 240_000);

  it("ada finds bo by name in the search, writes, and bo sees the conversation at the top of the list", async () => {
    const [cy, ada] = people as [Person, Person];
    const bo = await open("bo");
    await search(ada).fill("b");
    await row(ada, bo.peerId).waitFor({ timeout: LINK_MS });
    // The search leaves only those whose name matches.
    await row(ada, cy.peerId).waitFor({ state: "detached", timeout: WAIT_MS });
    await row(ada, bo.peerId).getByRole("button").first().click();
    await ada.page.getByRole("heading", { name: "bo" }).waitFor({ timeout: WAIT_MS });
    await composer(ada).fill("found you through the search");
    await composer(ada).press("Enter");

    await accept(bo, ada);
    const fromAda = row(bo, ada.peerId);
    await fromAda.filter({ hasText: "found you through the search" }).waitFor({ timeout: LINK_MS });
    expect(await fromAda.getAttribute("data-kind")).toBe("conversation");
    await fromAda.getByLabel("1 unread").waitFor({ timeout: WAIT_MS });
    await expect.poll(() => bo.page.title(), { timeout: WAIT_MS }).toBe("(1) tarnwick");
    await screenshotThemes(bo.page, SHOTS, "bo-conversation-list");
    await fromAda.getByRole("button").first().click();
    await messages(bo).getByText("found you through the search").waitFor({ timeout: WAIT_MS });
    await expect.poll(() => bo.page.title(), { timeout: WAIT_MS }).toBe("tarnwick");
  }, 180_000);

  it("what ada wrote to dee's pasted link while dee was away outlives a restart of ada, and reaches dee once", async () => {
    const ada = people[1]!;
    const dee = await open("dee");
    const text = "written to dee before a restart";
    await dee.restart(async () => {
      await search(ada).fill(`tarnwick:peer/${dee.peerId}?name=dee`);
      await sidebar(ada).getByRole("button", { name: "Write to dee" }).click();
      await ada.page.getByRole("heading", { name: "dee" }).waitFor({ timeout: WAIT_MS });
      await composer(ada).fill(text);
      await composer(ada).press("Enter");
      await ada.page.getByRole("status").filter({ hasText: "1 message waiting" }).waitFor({ timeout: WAIT_MS });
      // The program stops and starts again before dee has been seen: the message is still there, waiting.
      await ada.restart();
      await row(ada, dee.peerId).filter({ hasText: "1 waiting" }).waitFor({ timeout: WAIT_MS });
      await row(ada, dee.peerId).getByRole("button").first().click();
      await ada.page.getByRole("status").filter({ hasText: "1 message waiting" }).waitFor({ timeout: WAIT_MS });
    });
    await accept(dee, ada);
    await row(dee, ada.peerId).filter({ hasText: text }).waitFor({ timeout: LINK_MS });
    await ada.page
      .getByRole("status")
      .filter({ hasText: "1 message waiting" })
      .waitFor({ state: "detached", timeout: LINK_MS });
    await row(dee, ada.peerId).getByRole("button").first().click();
    await messages(dee).getByText(text).waitFor({ timeout: WAIT_MS });
    expect(await messages(dee).getByText(text).count()).toBe(1);
  }, 300_000);
});
