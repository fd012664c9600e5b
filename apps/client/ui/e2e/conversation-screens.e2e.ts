import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  openPerson,
  ROOT,
  screenshotThemes,
  startRelay,
  tempDir,
  type Person,
  type RelayProcess,
} from "./support";

// Two people chat through the screens alone: pick the peer in the sidebar,
// hover a message for its actions, type, press Enter. Every screen and
// dialog they pass is saved in both themes.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/conversation");

describe("two people chat through the conversation screens", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const open = (name: string) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, name) });
  const shoot = (p: Person, name: string) => screenshotThemes(p.page, SHOTS, `${p.name}-${name}`);

  const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
  /** The row of the message whose text holds `text`. */
  const row = (p: Person, text: string) => messages(p).locator("[data-message-id]").filter({ hasText: text });
  /** The innermost sidebar entry of `other`: a relay's entry holds its peers' entries. */
  const entry = (self: Person, other: Person) =>
    self.page.getByRole("region", { name: "Peers" }).getByRole("listitem").filter({ hasText: other.name }).last();

  /** Opens the conversation with `other` from the sidebar once the direct link is up. */
  async function pick(self: Person, other: Person): Promise<void> {
    await entry(self, other).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(self, other).getByRole("button").first().click();
    await composer(self).waitFor({ timeout: WAIT_MS });
    // The header says "encrypted" once the peer's key is proven on the link.
    await self.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
  }

  async function say(self: Person, text: string): Promise<void> {
    const box = composer(self);
    await box.fill(text);
    await box.press("Enter");
  }

  /** Hovers the message holding `text` and presses one of its action buttons. */
  async function act(self: Person, text: string, action: string): Promise<void> {
    const target = row(self, text);
    await target.hover();
    await target.getByRole("button", { name: action }).click();
  }

  const seen = (p: Person, text: string) => row(p, text).first().waitFor({ timeout: WAIT_MS });
  const gone = (p: Person, text: string) => row(p, text).first().waitFor({ state: "detached", timeout: WAIT_MS });

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [await open("ada"), await open("bo")];
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("each writes, each reads, and the writer sees the message read", async () => {
    await shoot(ada, "landing");
    await pick(ada, bo);
    await shoot(ada, "empty-conversation");
    await say(ada, "hello bo, <b>not bold</b>");
    await pick(bo, ada);
    await messages(bo).getByText("hello bo, <b>not bold</b>").waitFor({ timeout: WAIT_MS });
    await say(bo, "hello ada");
    await messages(ada).getByText("hello ada").waitFor({ timeout: WAIT_MS });
    // bo has the conversation open and in view: ada's message is marked read.
    await messages(ada).getByRole("img", { name: "Read by recipient" }).first().waitFor({ timeout: WAIT_MS });
  }, 150_000);

  it("a reply carries its quote to the peer, a reaction toggles, and an edit and a deletion reach the other side", async () => {
    await act(ada, "hello ada", "Reply to message");
    await ada.page.getByText("Replying to").waitFor();
    expect(await composer(ada).evaluate((box) => box === document.activeElement)).toBe(true);
    await composer(ada).fill("a reply, with *emphasis* and `code`");
    await shoot(ada, "reply-bar");
    await composer(ada).press("Enter");
    await expect.poll(() => ada.page.getByText("Replying to").count()).toBe(0);
    // The quote names the quoted message's writer: bo is "bo" on both sides.
    for (const p of [ada, bo]) {
      await seen(p, "a reply, with");
      expect(await row(p, "a reply, with").locator("p").first().textContent()).toBe("bo: hello ada");
    }
    expect(await row(bo, "a reply, with").locator("em").textContent()).toBe("emphasis");

    // bo reacts from the picker; ada sees the chip; bo's second click takes it back.
    await act(bo, "a reply, with", "React to message");
    await row(bo, "a reply, with").getByRole("group", { name: "Quick reactions" }).waitFor();
    await shoot(bo, "reaction-picker");
    await row(bo, "a reply, with").getByRole("button", { name: "React with 👍" }).click();
    const chip = (p: Person) => row(p, "a reply, with").getByRole("button", { name: "👍 1" });
    await chip(ada).waitFor({ timeout: WAIT_MS });
    expect(await chip(ada).getAttribute("aria-pressed")).toBe("false");
    expect(await chip(bo).getAttribute("aria-pressed")).toBe("true");
    await shoot(ada, "reaction");
    await chip(bo).click();
    await chip(ada).waitFor({ state: "detached", timeout: WAIT_MS });
    await chip(bo).waitFor({ state: "detached" });

    // ada edits her reply: the peer sees the new text marked edited.
    await act(ada, "a reply, with", "Edit message");
    const editor = ada.page.getByRole("textbox", { name: "Edit message" });
    expect(await editor.inputValue()).toBe("a reply, with *emphasis* and `code`");
    await editor.fill("a reply, reworded");
    await shoot(ada, "editing");
    await editor.press("Enter");
    for (const p of [ada, bo]) {
      await seen(p, "a reply, reworded");
      await row(p, "a reply, reworded").getByText("(edited)").waitFor();
    }
    await gone(bo, "a reply, with");

    // And deletes it: gone on both sides, the rest stays.
    await act(ada, "a reply, reworded", "Delete message");
    const question = ada.page.getByRole("alertdialog", { name: "Delete this message?" });
    await shoot(ada, "delete-message");
    await question.getByRole("button", { name: "Delete for everyone" }).click();
    for (const p of [ada, bo]) {
      await gone(p, "a reply, reworded");
      await seen(p, "hello ada");
      await messages(p).getByText("This message was deleted").first().waitFor({ timeout: WAIT_MS });
    }
  }, 120_000);

  it("search shows only the matching messages, steps through them, and closing it brings the rest back", async () => {
    await say(ada, "the heron left at dawn");
    await say(ada, "a heron came back at noon");
    await seen(bo, "a heron came back at noon");
    // The messages, not the mark left by the one deleted before.
    const rows = () => messages(bo).locator("[data-message-id]:not([data-deleted])");
    const all = await rows().count();
    expect(all).toBe(4);

    await bo.page.getByRole("button", { name: "Search messages" }).click();
    const query = bo.page.getByRole("textbox", { name: "Search messages" });
    expect(await query.evaluate((box) => box === document.activeElement)).toBe(true);
    await query.fill("HERON");
    const count = bo.page.getByRole("status").filter({ hasText: /result/ });
    await expect.poll(() => count.textContent()).toBe("2 results 1/2");
    await expect.poll(() => rows().count()).toBe(2);
    // Each match is marked in its body.
    expect(await messages(bo).locator("mark").allTextContents()).toEqual(["heron", "heron"]);
    await shoot(bo, "search");
    await bo.page.getByRole("button", { name: "Next result" }).click();
    expect(await count.textContent()).toBe("2 results 2/2");
    await bo.page.getByRole("button", { name: "Next result" }).click();
    expect(await count.textContent()).toBe("2 results 1/2");

    await query.fill("kingfisher");
    await expect.poll(() => count.textContent()).toBe("0 results");
    await expect.poll(() => rows().count()).toBe(0);

    await bo.page.getByRole("button", { name: "Close search" }).click();
    await expect.poll(() => rows().count()).toBe(all);
    expect(await messages(bo).locator("mark").count()).toBe(0);
  }, 60_000);

  it("unread badges rise while the conversation is closed and fall when it opens, and then the writer sees it read", async () => {
    await bo.page.getByRole("button", { name: "Close conversation" }).click();
    await composer(bo).waitFor({ state: "detached" });
    await say(ada, "are you there?");
    await say(ada, "the kettle is on");
    const badge = (n: number) => entry(bo, ada).getByLabel(`${n} unread`);
    await badge(2).waitFor({ timeout: WAIT_MS });
    expect(await bo.page.title()).toBe("(2) tarnwick");
    await shoot(bo, "unread");
    // Delivered, but nobody has read it yet.
    await row(ada, "the kettle is on").getByRole("img", { name: "Delivered to peer" }).waitFor({ timeout: WAIT_MS });

    await pick(bo, ada);
    await badge(2).waitFor({ state: "detached" });
    expect(
      await entry(bo, ada)
        .getByLabel(/unread$/)
        .count(),
    ).toBe(0);
    await expect.poll(() => bo.page.title()).toBe("tarnwick");
    await row(ada, "the kettle is on").getByRole("img", { name: "Read by recipient" }).waitFor({ timeout: WAIT_MS });
  }, 60_000);

  it("the typing line shows while the peer types and goes away when they pause", async () => {
    const line = bo.page.getByText("ada is typing...");
    await composer(ada).pressSequentially("thinking it ov");
    await line.waitFor({ timeout: WAIT_MS });
    await shoot(bo, "typing");
    // No key for a while: the indicator ends by itself.
    await line.waitFor({ state: "detached", timeout: WAIT_MS });
    await composer(ada).fill("");
  }, 60_000);

  it("both sides read the same safety number in the dialog reached from peer info", async () => {
    const numbers: string[] = [];
    for (const [self, other] of [
      [ada, bo],
      [bo, ada],
    ] as const) {
      const opener = self.page.getByRole("button", { name: `View peer info for ${other.name}` });
      await opener.click();
      const info = self.page.getByRole("dialog", { name: "Peer Info" });
      await info.getByText(other.peerId).waitFor();
      await info.getByText(/^First seen/).waitFor({ timeout: WAIT_MS });
      await shoot(self, "peer-info");
      await info.getByRole("button", { name: "Verify Safety Number" }).click();
      const dialog = self.page.getByRole("dialog", { name: "Safety Number" });
      const groups = await dialog.getByTestId("safety-number").locator("span").allTextContents();
      expect(groups).toHaveLength(12);
      for (const g of groups) expect(g).toMatch(/^\d{5}$/);
      numbers.push(groups.join(" "));
      await shoot(self, "safety-number");
      await self.page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      // The focus is back where the dialog was opened from.
      await expect.poll(() => opener.evaluate((el) => el === document.activeElement), { timeout: 5_000 }).toBe(true);
    }
    expect(numbers[0]).toBe(numbers[1]);
  }, 60_000);

  it("a key that differs from the pinned one raises the banner until acknowledged; history survives a restart", async () => {
    // ada's store pins another key for bo; bo restarts on the same data and
    // proves his real key again on the new link.
    await bridgeCall(ada.page, ada.host.token, "db_save_known_key", {
      peerId: bo.peerId,
      x25519Public: "ab".repeat(32),
    });
    await bo.restart();
    const banner = ada.page.getByRole("alert").filter({ hasText: "bo's encryption key has changed" });
    await banner.waitFor({ timeout: LINK_MS });
    await shoot(ada, "key-changed");
    await banner.getByRole("button", { name: "verify" }).click();
    await ada.page.getByRole("dialog", { name: "Peer Info" }).waitFor();
    await ada.page.keyboard.press("Escape");
    await banner.getByRole("button", { name: "acknowledge" }).click();
    await banner.waitFor({ state: "detached", timeout: WAIT_MS });
    const pinned = (await bridgeCall(ada.page, ada.host.token, "db_get_known_key", { peerId: bo.peerId })) as {
      x25519Public: string;
    };
    expect(pinned.x25519Public).not.toBe("ab".repeat(32));

    await pick(bo, ada);
    for (const text of ["hello ada", "the kettle is on"]) await seen(bo, text);
  }, 120_000);

  it("settings, the node panel, the quick switcher, clearing a chat and the narrow layout", async () => {
    const page = ada.page;
    await page.getByRole("button", { name: "Clear chat" }).click();
    await page.getByRole("alertdialog", { name: "Clear this chat?" }).waitFor();
    await shoot(ada, "clear-chat");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });

    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "Switch conversation" }).fill("b");
    await shoot(ada, "quick-switcher");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Close settings" }).waitFor();
    await shoot(ada, "settings");
    await page.getByRole("button", { name: "Close settings" }).click();

    const node = page
      .getByRole("region", { name: "Peers" })
      .getByRole("button", { name: new RegExp(`127\\.0\\.0\\.1:${relay.port}`) });
    await node.click();
    await page.getByRole("heading", { name: "Node Info" }).waitFor();
    await page.getByText("Connected", { exact: true }).waitFor();
    await shoot(ada, "node-info");

    // Below 640 px the sidebar takes the window; picking a peer gives it to the conversation.
    await page.setViewportSize({ width: 420, height: 720 });
    await shoot(ada, "narrow-sidebar");
    await entry(ada, bo).getByRole("button").first().click();
    await composer(ada).waitFor();
    // Closed, the sidebar is hidden from assistive technology too.
    expect(await page.locator('aside[aria-label="Sidebar"]').getAttribute("aria-hidden")).toBe("true");
    await shoot(ada, "narrow-conversation");
    await page.setViewportSize({ width: 1100, height: 720 });
  }, 60_000);
});
