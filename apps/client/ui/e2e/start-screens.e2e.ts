import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { ROOT, launchBrowser, screenshotThemes, startHost, tempDir, type HostProcess } from "./support";

const SHOTS = join(ROOT, "test-artifacts", "e2e", "start-screens");
// Deriving an identity runs Argon2id with production parameters.
const DERIVE_MS = 60_000;

const shoot = (page: Page, name: string) => screenshotThemes(page, SHOTS, name);
// Fresh for each run: random hex is far above the strength threshold.
const strongPassword = () => `pass ${randomBytes(12).toString("hex")}`;
const grouped = (key: string) => key.slice(-16).replace(/(.{4})(?=.)/g, "$1 ");

async function openSettings(page: Page): Promise<string> {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const key = page.getByTestId("public-key");
  await key.waitFor();
  return (await key.textContent()) ?? "";
}

describe("start screens against a real host", () => {
  const data = tempDir();
  let browser: Browser;
  let closeBrowser: () => Promise<void>;
  const hosts: HostProcess[] = [];

  async function openApp(dataDir: string): Promise<Page> {
    const host = await startHost(dataDir);
    hosts.push(host);
    const page = await browser.newPage({ viewport: { width: 768, height: 600 } });
    await page.goto(host.url);
    return page;
  }

  async function stopHosts(): Promise<void> {
    while (hosts.length > 0) {
      const { code } = await hosts.pop()!.stop();
      expect(code).toBe(0);
    }
  }

  beforeAll(async () => {
    ({ browser, close: closeBrowser } = await launchBrowser());
  });

  afterAll(async () => {
    await closeBrowser?.();
    await stopHosts();
    data.remove();
  });

  it("sets up, unlocks after a restart, rotates and resets", async () => {
    const store = join(data.path, "alice");
    let page = await openApp(store);

    await page.getByRole("button", { name: "Enter" }).waitFor();
    await shoot(page, "setup-landing");
    await page.getByRole("button", { name: "Enter" }).click();
    await page.getByRole("textbox", { name: "Username" }).fill("  alice  ");
    // A guessable password is refused with the reason and the time to guess it.
    await page.getByLabel("Password", { exact: true }).fill("password");
    await page.getByLabel("Confirm password").fill("password");
    await page.getByRole("button", { name: "Create Identity" }).click();
    const refusal = page.getByRole("alert");
    await refusal.getByText(/^Password is too easy to guess/).waitFor({ timeout: DERIVE_MS });
    expect(await refusal.textContent()).toContain("could find it in less than a second.");
    await shoot(page, "setup-weak-password");
    const password = strongPassword();
    await page.getByLabel("Password", { exact: true }).fill(password);
    await page.getByLabel("Confirm password").fill(password);
    await page.getByLabel("Display name").fill("Alice");
    await shoot(page, "setup-form");
    await page.getByRole("button", { name: "Create Identity" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });
    await shoot(page, "app-frame");
    const firstKey = await openSettings(page);
    expect(firstKey).toMatch(/^[0-9a-f]{64}$/);
    await shoot(page, "settings");
    await page.close();
    await stopHosts();

    // A restart asks only for the password: the username is stored.
    page = await openApp(store);
    await page.getByLabel("Password").waitFor();
    expect(await page.getByRole("textbox", { name: "Username" }).count()).toBe(0);
    // It names the identity it unlocks.
    expect(await page.getByTestId("unlock-identity").textContent()).toContain("alice");
    expect(await page.getByTestId("unlock-fingerprint").textContent()).toBe(grouped(firstKey));
    await shoot(page, "unlock");
    await page.getByLabel("Password").fill("wrong password");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByText("Wrong password", { exact: true }).waitFor({ timeout: DERIVE_MS });
    await shoot(page, "unlock-wrong-password");
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });
    expect(await openSettings(page)).toBe(firstKey);

    // Rotation derives a new key pair and reloads into the app.
    await page.getByRole("button", { name: "Rotate keypair" }).click();
    await page.getByLabel("Current password").fill(password);
    await page.getByLabel("New username").fill("alice2");
    const rotated = strongPassword();
    await page.getByLabel("New password", { exact: true }).fill(rotated);
    await page.getByLabel("Confirm new password").fill(rotated);
    await shoot(page, "rotate-form");
    await page.getByRole("button", { name: "Confirm rotation" }).click();
    await page.waitForEvent("load", { timeout: 2 * DERIVE_MS });
    const rotatedKey = await openSettings(page);
    expect(rotatedKey).toMatch(/^[0-9a-f]{64}$/);
    expect(rotatedKey).not.toBe(firstKey);

    // Reset removes the identity and returns to setup.
    await page.getByRole("button", { name: "Reset identity" }).click();
    await shoot(page, "reset-confirm");
    await page.getByRole("button", { name: "Confirm reset" }).click();
    await page.getByRole("button", { name: "Enter" }).waitFor({ timeout: DERIVE_MS });

    // Setup where that identity lived says it would make a new one before it does.
    await page.getByRole("button", { name: "Enter" }).click();
    await page.getByTestId("previous-identity").getByText(grouped(rotatedKey), { exact: false }).waitFor();
    await page.getByRole("textbox", { name: "Username" }).fill("alice2");
    const mistyped = strongPassword();
    await page.getByLabel("Password", { exact: true }).fill(mistyped);
    await page.getByLabel("Confirm password").fill(mistyped);
    await page.getByRole("button", { name: "Create Identity" }).click();
    await page.getByRole("alertdialog", { name: "This makes a new identity" }).waitFor({ timeout: DERIVE_MS });
    await shoot(page, "setup-new-identity");
    await page.getByLabel("Password", { exact: true }).fill(rotated);
    await page.getByLabel("Confirm password").fill(rotated);
    await page.getByRole("button", { name: "Create Identity" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });
    expect(await openSettings(page)).toBe(rotatedKey);
    await page.close();
    await stopHosts();
  });

  it("opens the migration form for a legacy plaintext key", async () => {
    const store = join(data.path, "legacy");
    mkdirSync(store, { recursive: true });
    writeFileSync(join(store, "identity.key"), randomBytes(32));
    const page = await openApp(store);
    await page.getByRole("button", { name: "Encrypt & Unlock" }).waitFor();
    expect(await page.getByRole("textbox", { name: "Username" }).count()).toBe(1);
    await shoot(page, "migrate");
    await page.getByRole("textbox", { name: "Username" }).fill("old-timer");
    await page.getByLabel("Password").fill("any password");
    await page.getByRole("button", { name: "Encrypt & Unlock" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: DERIVE_MS });
    await page.close();
    await stopHosts();
  });
});
