// Screenshots of every start screen, the conversation, the peer info and the settings, in both
// themes, from the preview page served on loopback.
//   node screens/preview/screenshots.mjs http://127.0.0.1:4173 <out-dir>
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [base = "http://127.0.0.1:4173", out = "screenshots"] = process.argv.slice(2);
mkdirSync(out, { recursive: true });

const shots = [
  ["landing", "state=fresh", async () => {}],
  [
    "setup-form",
    "state=fresh",
    async (page) => {
      await page.getByRole("button", { name: "Enter" }).click();
      await page.getByLabel("Username").fill("alice");
      await page.getByLabel("Password (min 8 characters)").fill("secret1");
    },
  ],
  [
    "setup-offline",
    "state=fresh&health=offline",
    async (page) => {
      await page.getByRole("button", { name: "Enter" }).click();
      await page.getByLabel("Username").fill("  " + "a".repeat(40));
      await page.getByLabel("Password (min 8 characters)").fill("password1");
      await page.getByLabel("Confirm password").fill("password2");
    },
  ],
  [
    "setup-busy",
    "state=fresh&health=connecting",
    async (page) => {
      await page.getByRole("button", { name: "Enter" }).click();
      await page.getByLabel("Username").fill("alice");
      await page.getByLabel("Password (min 8 characters)").fill("password");
      await page.getByLabel("Confirm password").fill("password");
      await page.getByRole("button", { name: "Create Identity" }).click();
    },
  ],
  [
    "unlock",
    "state=locked",
    async (page) => {
      await page.getByLabel("Password").fill("nope");
      await page.getByRole("button", { name: "Unlock" }).click();
      await page.getByRole("alert").waitFor();
    },
  ],
  [
    "unlock-username",
    "state=locked-no-user",
    async (page) => {
      await page.getByLabel("Username").focus();
    },
  ],
  ["migrate", "state=legacy", async () => {}],
  [
    "app",
    "state=unlocked",
    async (page) => {
      await page.getByRole("button", { name: "Settings" }).waitFor();
    },
  ],
  [
    "conversation",
    "state=unlocked",
    async (page) => {
      await page.getByText("bob (offline)").click();
      // A row shows its actions while it is pointed at.
      await page.locator("[data-message-id]").last().hover();
      await page.getByRole("button", { name: "React to message" }).last().click();
      await page.locator("[data-message-id]").first().hover();
      await page.getByRole("button", { name: "Reply to message" }).first().click();
      await page.getByRole("textbox", { name: "Message" }).fill("Tomorrow works.");
    },
  ],
  [
    "peer-info",
    "state=unlocked",
    async (page) => {
      await page.getByText("bob (offline)").click();
      await page.getByRole("button", { name: "View peer info for bob" }).click();
      await page.getByRole("dialog").waitFor();
    },
  ],
  [
    "settings",
    "state=unlocked",
    async (page) => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Rotate keypair" }).click();
      await page.getByLabel("Current password").fill("x");
      await page.getByRole("button", { name: "Confirm rotation" }).click();
      await page.getByRole("alert").waitFor();
    },
  ],
  [
    "update-banner",
    "state=unlocked&update=available",
    async (page) => {
      await page.getByText("v0.5.0 available").waitFor();
    },
  ],
  [
    "settings-updates",
    "state=unlocked&update=failing",
    async (page) => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("button", { name: "Download and install" }).click();
      await page.getByText("update refused: signature verification failed").waitFor();
    },
  ],
  [
    "settings-reset",
    "state=unlocked",
    async (page) => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Reset identity" }).click();
      await page.getByRole("button", { name: "Confirm reset" }).focus();
    },
  ],
];

const browser = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), "tarnwick-shots-")), {
  executablePath: "/usr/bin/chromium",
  viewport: { width: 1100, height: 760 },
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
try {
  const page = await browser.newPage();
  for (const theme of ["dark", "light"]) {
    for (const [name, query, act] of shots) {
      await page.setViewportSize({ width: 1100, height: name.startsWith("settings") ? 1480 : 760 });
      await page.goto(`${base}/screens/preview/index.html?${query}&theme=${theme}`);
      await page.locator("#root > *").first().waitFor();
      await act(page);
      await page.waitForTimeout(250);
      const file = join(out, `${name}-${theme}.png`);
      await page.screenshot({ path: file });
      console.log(file);
    }
  }
} finally {
  await browser.close();
}
