import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// What a person sees from one day to the next: the theme they chose is
// there again after a restart (the window's origin has a new port each
// time), and a conversation opens where they left off reading.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;

describe("everyday screens", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const open = (name: string) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, name) });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
  const entry = (self: Person, other: Person) =>
    self.page.getByRole("region", { name: "Peers" }).getByRole("listitem").filter({ hasText: other.name }).last();
  const row = (p: Person, text: string) =>
    p.page.getByRole("log", { name: "Messages" }).locator("[data-message-id]").filter({ hasText: text });
  const isDark = (p: Person) => p.page.evaluate(() => document.documentElement.classList.contains("dark"));

  async function pick(self: Person, other: Person): Promise<void> {
    await entry(self, other).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(self, other).getByRole("button").first().click();
    await composer(self).waitFor({ timeout: WAIT_MS });
    await self.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
  }

  async function say(self: Person, text: string): Promise<void> {
    await composer(self).fill(text);
    await composer(self).press("Enter");
  }

  /** Where the row holding `text` is within the message list's view, in px from the view's top. */
  const place = (p: Person, text: string) =>
    p.page.evaluate((t) => {
      const list = document.querySelector<HTMLElement>('[data-testid="message-list"]')!;
      const found = [...list.querySelectorAll<HTMLElement>("[data-message-id]")].find((r) =>
        r.textContent?.includes(t),
      );
      const view = list.getBoundingClientRect();
      const box = found?.getBoundingClientRect();
      return {
        top: box ? box.top - view.top : null,
        bottom: box ? box.bottom - view.top : null,
        viewHeight: list.clientHeight,
        scrollTop: list.scrollTop,
        fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
      };
    }, text);

  /** The row is wholly inside the view, and the view is at the end of the list. */
  const newestInFull = async (p: Person, text: string) => {
    const at = await place(p, text);
    return at.top !== null && at.top >= 0 && at.bottom! <= at.viewHeight + 0.5 && at.fromEnd <= 1;
  };

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [await open("ada"), await open("bo")];
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("a new install follows the system; the light theme chosen in settings is there again after a restart on a new port", async () => {
    // Following the system: the page turns as the system's appearance does.
    await ada.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => isDark(ada), { timeout: WAIT_MS }).toBe(true);
    await ada.page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => isDark(ada), { timeout: WAIT_MS }).toBe(false);
    await ada.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => isDark(ada), { timeout: WAIT_MS }).toBe(true);
    await ada.page.getByRole("button", { name: "Settings", exact: true }).click();
    expect(await ada.page.getByRole("radio", { name: "Follow the system" }).isChecked()).toBe(true);
    await ada.page.getByRole("radio", { name: "Light" }).check();
    expect(await isDark(ada)).toBe(false);
    // The core keeps it in the data directory; the bridge's session never goes there.
    await expect
      .poll(
        () =>
          (JSON.parse(readFileSync(join(ada.dataDir, "preferences.json"), "utf8")) as Record<string, unknown>)[
            "tarnwick:theme"
          ],
        {
          timeout: WAIT_MS,
        },
      )
      .toBe("light");
    const before = ada.host.port;
    await ada.restart();
    expect(ada.host.port).not.toBe(before);
    // The system's appearance (dark in this new page) does not override the choice.
    await ada.page.emulateMedia({ colorScheme: "dark" });
    expect(await isDark(ada)).toBe(false);
    await ada.page.getByRole("button", { name: "Settings", exact: true }).click();
    expect(await ada.page.getByRole("radio", { name: "Light" }).isChecked()).toBe(true);
    await ada.page.getByRole("button", { name: "Close settings" }).click();
    expect(readFileSync(join(ada.dataDir, "preferences.json"), "utf8")).not.toContain("bridge-session");
  }, 120_000);

  it("a conversation opens at the first unread message, or else with the newest fully in view", async () => {
    await pick(ada, bo);
    await pick(bo, ada);
    const pad = (i: number) => String(i).padStart(2, "0");
    for (let i = 1; i <= 30; i++) await say(bo, `earlier-${pad(i)} something to read before the rest`);
    await row(ada, "earlier-30").waitFor({ timeout: WAIT_MS });
    await ada.page.getByRole("button", { name: "Close conversation" }).click();
    await composer(ada).waitFor({ state: "detached" });
    for (let i = 1; i <= 12; i++) await say(bo, `later-${pad(i)} written while ada was away`);
    await entry(ada, bo).getByLabel("12 unread").waitFor({ timeout: WAIT_MS });

    // The first unread message at the top of the view, what was read before just above it.
    await entry(ada, bo).getByRole("button").first().click();
    await expect
      .poll(
        async () => {
          const at = await place(ada, "later-01");
          return at.top !== null && at.top >= 0 && at.top < 40 && at.scrollTop > 0;
        },
        { timeout: WAIT_MS },
      )
      .toBe(true);
    const earlier = await place(ada, "earlier-30");
    expect(earlier.top).toBeLessThan(0);

    // Nothing unread after a restart: the newest message, all of it.
    await ada.restart();
    await pick(ada, bo);
    await expect.poll(() => newestInFull(ada, "later-12"), { timeout: WAIT_MS }).toBe(true);

    // A message that arrives while the end is in view is shown in full, however tall it is.
    await say(bo, "a long one: " + "every line of it matters ".repeat(30));
    await row(ada, "every line of it matters").waitFor({ timeout: WAIT_MS });
    await expect.poll(() => newestInFull(ada, "every line of it matters"), { timeout: WAIT_MS }).toBe(true);
  }, 180_000);

  it("a word longer than the column wraps inside it, a long link stays one link, and emoji are in colour", async () => {
    const word = "unbroken".repeat(60);
    const link = `https://example.test/${"path".repeat(80)}`;
    await say(bo, `${word} and ${link} 😂`);
    await row(ada, "unbrokenunbroken").waitFor({ timeout: WAIT_MS });
    const fit = await ada.page.evaluate(() => {
      const list = document.querySelector<HTMLElement>('[data-testid="message-list"]')!;
      const rows = list.querySelectorAll<HTMLElement>("[data-message-id]");
      const body = rows[rows.length - 1]?.querySelector<HTMLElement>('[dir="auto"]');
      if (!body) throw new Error("no message body to measure");
      const links = body.querySelectorAll("a");
      return {
        overflow: list.scrollWidth - list.clientWidth,
        bodyRight: body.getBoundingClientRect().right,
        listRight: list.getBoundingClientRect().right,
        links: links.length,
        linkLines: links[0] ? links[0].getClientRects().length : 0,
      };
    });
    expect(fit.overflow).toBe(0);
    expect(fit.bodyRight).toBeLessThanOrEqual(fit.listRight);
    expect(fit.links).toBe(1);
    expect(fit.linkLines).toBeGreaterThan(1);

    // The fonts Chromium drew the emoji with: the colour font, not an outline from another.
    const cdp = await ada.page.context().newCDPSession(ada.page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    // The emoji's text node is a child of the newest message's body.
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", {
      nodeId: root.nodeId,
      selector: '[data-testid="message-list"] [data-message-id] [dir="auto"]',
    });
    const body = nodeIds[nodeIds.length - 1];
    if (body === undefined) throw new Error("no message body in the document");
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId: body });
    expect(fonts.map((f) => f.familyName)).toContain("Noto Color Emoji");
    await cdp.detach();
  }, 60_000);
});
