import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  BROWSER_FLAGS,
  openPerson,
  PEER_LINK_FLAGS,
  ROOT,
  startHost,
  startRelay,
  tempDir,
  type HostProcess,
  type Person,
  type RelayProcess,
} from "./support";

// Every screen and dialog a person can reach, checked by axe-core in both
// themes at a wide and a narrow width (no serious or critical violation),
// and kept as screenshots; then one person uses the program by keyboard only.
const SHOTS = join(ROOT, "test-artifacts", "e2e", "accessibility");
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
// Setting up derives the identity with Argon2id at production strength.
const DERIVE_MS = 90_000;
const WIDTHS = [1280, 400] as const;
const HEIGHT = 760;

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

interface Finding {
  id: string;
  impact: string | null;
  help: string;
  nodes: string[];
}

/** axe-core's serious and critical findings on the page as it is now. */
async function axeFindings(page: Page): Promise<Finding[]> {
  // Evaluated over the debugging protocol, so the page's content policy
  // (scripts from the program only) does not stand in the way.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    // Colours move for a moment after the theme changes (transitions); axe reads what is finally drawn.
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined)));
    // Behind a modal dialog the page is inert and hidden from assistive technology: the dialog is what is read.
    const modal = document.querySelector<HTMLElement>('[role="dialog"][aria-modal="true"], [role="alertdialog"]');
    const axe = (
      window as unknown as {
        axe: {
          run(
            context: Document | HTMLElement,
            options: object,
          ): Promise<{
            violations: {
              id: string;
              impact: string | null;
              help: string;
              nodes: { target: unknown[]; failureSummary?: string }[];
            }[];
          }>;
        };
      }
    ).axe;
    const result = await axe.run(modal ?? document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.slice(0, 6).map((n) => `${n.target.join(" ")} — ${n.failureSummary ?? ""}`),
      }));
  });
}

const setDark = (page: Page, dark: boolean) =>
  page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);

/**
 * The page as it is now, at each width and in each theme: axe's findings
 * collected under `name`, and a screenshot each.
 */
async function check(page: Page, name: string, found: Map<string, Finding[]>): Promise<void> {
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  const before = page.viewportSize();
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: HEIGHT });
    for (const theme of ["light", "dark"] as const) {
      await setDark(page, theme === "dark");
      const findings = await axeFindings(page);
      // One title per screen: the main area's, whatever the sidebar shows beside it.
      const titles = await page.locator("h1").allTextContents();
      if (titles.length !== 1)
        findings.push({ id: "one-h1", impact: "serious", help: "one h1 per screen", nodes: titles });
      if (findings.length > 0) found.set(`${name} ${width}px ${theme}`, findings);
      await page.screenshot({ path: join(SHOTS, `${name}-${width}-${theme}.png`), animations: "disabled" });
    }
  }
  await setDark(page, wasDark);
  if (before) await page.setViewportSize(before);
}

function report(found: Map<string, Finding[]>): string {
  return [...found]
    .map(
      ([where, list]) =>
        `${where}:\n${list.map((f) => `  ${f.impact} ${f.id}: ${f.help}\n    ${f.nodes.join("\n    ")}`).join("\n")}`,
    )
    .join("\n");
}

describe("accessibility of every screen", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;
  const found = new Map<string, Finding[]>();

  const composer = (page: Page) => page.getByRole("textbox", { name: "Message", exact: true });
  const messages = (page: Page) => page.getByRole("log", { name: "Messages" });
  const row = (page: Page, text: string) => messages(page).locator("[data-message-id]").filter({ hasText: text });
  const focusedName = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return el?.getAttribute("aria-label") ?? el?.textContent ?? "";
    });

  /** Opens the conversation named `name` through the quick switcher, once its link is proven. */
  async function open(page: Page, name: string | RegExp): Promise<void> {
    await page.keyboard.press("Control+k");
    const box = page.getByRole("combobox", { name: "Switch conversation" });
    await box.fill(typeof name === "string" ? name : "");
    const option = page.getByRole("option").filter({ hasText: name }).first();
    await option.waitFor({ timeout: LINK_MS });
    await option.click();
    await composer(page).waitFor({ timeout: WAIT_MS });
    await page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
  }

  async function say(page: Page, text: string): Promise<void> {
    await composer(page).fill(text);
    await composer(page).press("Enter");
    await row(page, text).first().waitFor({ timeout: WAIT_MS });
  }

  beforeAll(async () => {
    relay = await startRelay();
    ada = await openPerson({ name: "ada", relayUrl: relay.url, dir: join(data.path, "ada") });
    bo = await openPerson({ name: "bo", relayUrl: relay.url, dir: join(data.path, "bo") });
  }, 120_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("the main screen, a conversation and its dialogs, settings and its dialogs", async () => {
    const page = ada.page;
    await check(page, "landing", found);

    await open(page, "bo");
    await open(bo.page, "ada");
    // Without the sidebar, so that the narrow window shows the conversation too (there the open sidebar takes it all).
    await page.getByRole("button", { name: "Collapse sidebar" }).click();
    await say(page, "hello bo, a first message");
    await say(bo.page, "hello ada, with a code word");
    await row(page, "hello ada").first().waitFor({ timeout: WAIT_MS });
    const theirs = row(page, "hello ada");
    await theirs.hover();
    await theirs.getByRole("button", { name: "React to message" }).click();
    await theirs.getByRole("button", { name: "React with 👍" }).click();
    await theirs.getByRole("button", { name: "👍 1" }).waitFor();
    await row(page, "hello bo").hover();
    await row(page, "hello bo").getByRole("button", { name: "Reply to message" }).click();
    await composer(page).fill("a reply in waiting");
    await check(page, "conversation", found);
    await composer(page).fill("");
    await page.keyboard.press("Escape");

    await row(page, "hello bo").hover();
    await row(page, "hello bo").getByRole("button", { name: "Delete message" }).click();
    await page.getByRole("alertdialog", { name: "Delete this message?" }).waitFor();
    await check(page, "delete-message-dialog", found);
    await page.getByRole("button", { name: "Delete for everyone" }).click();
    await messages(page).getByText("This message was deleted").waitFor({ timeout: WAIT_MS });
    await messages(bo.page).getByText("This message was deleted").waitFor({ timeout: WAIT_MS });

    await page.keyboard.press("Control+f");
    await page.getByRole("textbox", { name: "Search messages" }).fill("code");
    await page.getByText("1 result").waitFor();
    await check(page, "search", found);
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Clear chat" }).click();
    await page.getByRole("alertdialog", { name: "Clear this chat?" }).waitFor();
    await check(page, "clear-chat-dialog", found);
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "View peer info for bo" }).click();
    await page.getByRole("dialog").waitFor();
    await check(page, "peer-info-dialog", found);
    await page.getByRole("button", { name: "Verify Safety Number" }).click();
    await page.getByText("Both peers see the same number for the same conversation.").waitFor();
    await check(page, "safety-number-dialog", found);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "Switch conversation" }).fill("b");
    await check(page, "quick-switcher", found);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+/");
    await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
    await check(page, "shortcuts-dialog", found);
    await page.keyboard.press("Escape");

    // The narrow header keeps the name and puts the actions in a menu.
    await page.setViewportSize({ width: 400, height: HEIGHT });
    const name = await page.getByRole("heading", { level: 1, name: "bo" }).boundingBox();
    expect(name?.width ?? 0).toBeGreaterThan(0);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Clear chat" }).waitFor();
    await page.screenshot({ path: join(SHOTS, "narrow-menu-400.png") });
    const findings = await axeFindings(page);
    if (findings.length > 0) found.set("narrow menu", findings);
    // From the menu the same question, with Cancel focused and the focus back on the menu's button.
    await page.getByRole("menuitem", { name: "Clear chat" }).click();
    await page.getByRole("alertdialog", { name: "Clear this chat?" }).waitFor();
    await expect.poll(() => focusedName(page)).toBe("Cancel");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await expect.poll(() => focusedName(page)).toBe("More actions");
    // Search from the menu: the box has the focus.
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Search messages" }).click();
    await expect.poll(() => focusedName(page)).toBe("Search messages");
    await page.keyboard.press("Escape");
    await expect.poll(() => focusedName(page)).toBe("Message");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await page.setViewportSize({ width: 1100, height: 720 });

    await page.getByRole("button", { name: "Open sidebar" }).first().click();
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Close settings" }).waitFor();
    await check(page, "settings", found);
    for (const [button, dialog] of [
      ["Delete all messages", "Delete all messages?"],
      ["Delete all known keys", "Forget all known keys?"],
      ["Reset identity", "Reset identity?"],
    ] as const) {
      await page.getByRole("button", { name: button }).click();
      await page.getByRole("alertdialog", { name: dialog }).waitFor();
      await check(page, `settings-${button.toLowerCase().replace(/ /g, "-")}-dialog`, found);
      await page.keyboard.press("Escape");
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
    }
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Close settings" }).waitFor({ state: "detached" });

    expect(report(found)).toBe("");
  }, 300_000);

  it("set-up and unlock screens, by keyboard only, then a conversation without the mouse", async () => {
    const dir = join(data.path, "cy");
    let host: HostProcess = await startHost(dir, ["--relay", relay.url]);
    const browser: Browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...BROWSER_FLAGS, ...PEER_LINK_FLAGS],
    });
    try {
      const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
      await context.grantPermissions(["camera", "microphone"], { origin: host.origin });
      let page = await context.newPage();
      const startFound = new Map<string, Finding[]>();
      await page.goto(host.url);
      const enter = page.getByRole("button", { name: "Enter" });
      await enter.waitFor();
      await check(page, "setup-landing", startFound);

      // Set up: Tab to "Enter", then the form, typed.
      for (let i = 0; i < 10 && (await focusedName(page)) !== "Enter"; i++) await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.getByLabel("Username").waitFor();
      await page.getByLabel("Username").focus();
      await page.keyboard.type("cy");
      await page.keyboard.press("Tab");
      await page.keyboard.type("cy keeps a long passphrase 42");
      await page.keyboard.press("Tab");
      await page.keyboard.type("cy keeps a long passphrase 4");
      await check(page, "setup-form-mismatch", startFound);
      await page.keyboard.type("2");
      const focusedField = () => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name);
      for (let i = 0; i < 6 && (await focusedField()) !== "displayName"; i++) await page.keyboard.press("Tab");
      await page.keyboard.type("cy");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });

      // Unlock after a restart, and its reset question.
      await context.close();
      expect((await host.stop()).code).toBe(0);
      host = await startHost(dir, ["--relay", relay.url]);
      const again = await browser.newContext({ viewport: { width: 1100, height: 720 } });
      await again.grantPermissions(["camera", "microphone"], { origin: host.origin });
      page = await again.newPage();
      await page.goto(host.url);
      await page.getByRole("button", { name: "Unlock" }).waitFor();
      await check(page, "unlock", startFound);
      await page.getByRole("button", { name: "Use another identity" }).click();
      await page.getByRole("alertdialog", { name: "Reset identity?" }).waitFor();
      expect(await focusedName(page)).toBe("Cancel");
      await check(page, "unlock-reset-dialog", startFound);
      await page.keyboard.press("Escape");
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
      // The focus is back on the button that asked; the password field is two stops before it.
      await expect.poll(() => focusedName(page), { timeout: WAIT_MS }).toBe("Use another identity");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      expect(await page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.type)).toBe("password");
      await page.keyboard.type("cy keeps a long passphrase 42");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });

      // A conversation by keyboard: Ctrl+K puts the focus in the composer.
      await page.keyboard.press("Control+k");
      await page.keyboard.type("ada");
      await page.getByRole("option").filter({ hasText: "ada" }).first().waitFor({ timeout: LINK_MS });
      await page.keyboard.press("Enter");
      await composer(page).waitFor();
      await page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Message");
      await page.keyboard.type("hi ada, from the keyboard");
      await page.keyboard.press("Enter");
      await row(page, "hi ada, from the keyboard").first().waitFor({ timeout: WAIT_MS });
      // ada may know cy only by the end of its key until cy's name reaches her.
      const cyKey = ((await bridgeCall(page, host.token, "get_identity_info", {})) as { public_key: string })
        .public_key;
      await open(ada.page, new RegExp(`cy|${cyKey.slice(-6)}`));
      await row(ada.page, "hi ada, from the keyboard").first().waitFor({ timeout: WAIT_MS });
      await say(ada.page, "welcome, cy");
      await row(page, "welcome, cy").first().waitFor({ timeout: WAIT_MS });

      // Back from the composer, past the file buttons, to the newest message: one stop for the whole list.
      const focusedRow = () =>
        page.evaluate(() => document.activeElement?.closest("[data-message-id]")?.textContent ?? null);
      for (let i = 0; i < 4 && (await focusedRow()) === null; i++) await page.keyboard.press("Shift+Tab");
      expect(await focusedRow()).toContain("welcome, cy");
      // One more goes past the whole list.
      await page.keyboard.press("Shift+Tab");
      expect(await focusedRow()).toBeNull();
      await page.keyboard.press("Tab");
      expect(await focusedRow()).toContain("welcome, cy");
      // React: into the row's actions, the picker, the first reaction.
      await page.keyboard.press("ArrowRight");
      expect(await focusedName(page)).toBe("React to message");
      await page.keyboard.press("Enter");
      await page.getByRole("group", { name: "Quick reactions" }).waitFor();
      for (let i = 0; i < 8 && (await focusedName(page)) !== "React with 👍"; i++)
        await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
      await row(ada.page, "welcome, cy").getByRole("button", { name: "👍 1" }).waitFor({ timeout: WAIT_MS });
      // Reply: the row's second action, then the composer has the focus.
      await page.keyboard.press("Escape");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      expect(await focusedName(page)).toBe("Reply to message");
      await page.keyboard.press("Enter");
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Message");
      await page.keyboard.type("a keyboard reply");
      await page.keyboard.press("Enter");
      await row(ada.page, "a keyboard reply").first().waitFor({ timeout: WAIT_MS });
      // Search, and Escape back to the composer.
      await page.keyboard.press("Control+f");
      await page.keyboard.type("keyboard");
      await page.getByText("2 results").waitFor();
      await page.keyboard.press("Escape");
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Message");
      // A call, started and ended from the keyboard (ada answers with the mouse).
      const tabTo = async (name: string, back = false) => {
        for (let i = 0; i < 30 && (await focusedName(page)) !== name; i++)
          await page.keyboard.press(back ? "Shift+Tab" : "Tab");
        expect(await focusedName(page)).toBe(name);
      };
      await tabTo("Audio call", true);
      await page.keyboard.press("Enter");
      // Exactly: bo's first message waits among ada's message requests, with an Accept of its own.
      await ada.page.getByRole("button", { name: "Accept", exact: true }).click({ timeout: WAIT_MS });
      await page
        .getByRole("status", { name: "Call status" })
        .filter({ hasText: /\d:\d\d/ })
        .waitFor({ timeout: LINK_MS });
      await check(page, "call", startFound);
      await tabTo("End call");
      await page.keyboard.press("Enter");
      await ada.page.getByRole("region", { name: "Call" }).waitFor({ state: "detached", timeout: WAIT_MS });

      // Settings, and back.
      await page.keyboard.press("Control+,");
      await page.getByRole("button", { name: "Close settings" }).waitFor();
      await page.keyboard.press("Control+,");
      await page.getByRole("button", { name: "Close settings" }).waitFor({ state: "detached" });
      await again.close();

      // A group of ada's: its member list and the questions before removing a member or leaving.
      const sidebar = ada.page.getByRole("complementary", { name: "Sidebar" });
      await sidebar.getByRole("button", { name: "+ new group" }).click();
      const form = ada.page.getByRole("form", { name: "New group" });
      await form.getByLabel("Group name").fill("pair");
      await form.getByRole("checkbox", { name: "bo" }).check();
      await form.getByRole("button", { name: "create" }).click();
      await ada.page.getByRole("heading", { level: 1, name: "pair" }).waitFor({ timeout: WAIT_MS });
      await ada.page.getByRole("button", { name: "Collapse sidebar" }).click();
      await ada.page.getByRole("button", { name: /^\d+ members?$/ }).click();
      await ada.page.getByRole("region", { name: "Members" }).waitFor();
      await check(ada.page, "group-members", startFound);
      await ada.page.getByRole("region", { name: "Members" }).getByRole("button", { name: "Remove bo" }).click();
      await ada.page.getByRole("alertdialog", { name: "Remove bo from pair?" }).waitFor();
      await check(ada.page, "group-remove-member-dialog", startFound);
      await ada.page.keyboard.press("Escape");
      await ada.page.getByRole("alertdialog").waitFor({ state: "detached" });
      await ada.page.getByRole("region", { name: "Members" }).getByRole("button", { name: "Leave group" }).click();
      await ada.page.getByRole("alertdialog", { name: "Leave pair?" }).waitFor();
      await check(ada.page, "group-leave-dialog", startFound);
      await ada.page.keyboard.press("Escape");
      await ada.page.getByRole("alertdialog").waitFor({ state: "detached" });
      await ada.page.getByRole("button", { name: "Open sidebar" }).first().click();
      expect(report(startFound)).toBe("");
    } catch (error) {
      for (const [i, ctx] of browser.contexts().entries())
        for (const p of ctx.pages()) await p.screenshot({ path: join(SHOTS, `cy-failure-${i}.png`) }).catch(() => {});
      throw error;
    } finally {
      await browser.close();
      expect((await host.stop()).code).toBe(0);
    }
  }, 400_000);
});
