import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  eventually,
  openPerson,
  RELAY_BINARY,
  startRelay,
  tempDir,
  type Person,
  type RelayProcess,
} from "./support";

// Offline delivery through the screens: ada writes to bo while bo's program
// is not running, and quits herself; bo starts later and finds everything,
// in order, from his mailbox on the relay; ada, back, sees it delivered. Once
// with the relay running throughout, once with it restarted in between. The
// relay's database never holds a text.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
/** The mark of a message that reached its peer (read, if the peer had the conversation in view). */
const DELIVERED = /^(Delivered to peer|Read by recipient)$/;

const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
const row = (p: Person, text: string) => messages(p).locator("[data-message-id]").filter({ hasText: text });
const entry = (self: Person, other: Person) =>
  self.page.getByRole("region", { name: "Peers" }).getByRole("listitem").filter({ hasText: other.name }).last();

async function pick(self: Person, other: Person): Promise<void> {
  await entry(self, other).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
  await entry(self, other).getByRole("button").first().click();
  await composer(self).waitFor({ timeout: WAIT_MS });
  await self.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
}

const sidebar = (p: Person) => p.page.getByRole("complementary", { name: "Sidebar" });
/** A row of the sidebar's list of conversations (a direct one, or a group's). */
const conversationRow = (self: Person, other: Person) =>
  sidebar(self).locator(`[data-kind="conversation"][data-peer-id="${other.peerId}"]`);
const groupRow = (self: Person, name: string) => sidebar(self).locator('[data-kind="group"]').filter({ hasText: name });

/** Opens the conversation with someone who is offline, from the sidebar's conversations. */
async function pickOffline(self: Person, other: Person): Promise<void> {
  await conversationRow(self, other)
    .getByRole("button", { name: new RegExp(`^${other.name}\\s*,\\s*offline\\b`) })
    .click({ timeout: WAIT_MS });
  await composer(self).waitFor({ timeout: WAIT_MS });
}

async function say(self: Person, text: string): Promise<void> {
  await composer(self).fill(text);
  await composer(self).press("Enter");
  await row(self, text).first().waitFor({ timeout: WAIT_MS });
}

async function act(self: Person, text: string, action: string): Promise<void> {
  const target = row(self, text);
  await target.hover();
  await target.getByRole("button", { name: action }).click();
}

const call = (p: Person, command: string, args: object = {}) => bridgeCall(p.page, p.host.token, command, args);

/** How many envelopes wait in the mailbox `mailboxId` of the relay whose state is in `stateDir`. */
function envelopesIn(stateDir: string, mailboxId: string): number {
  const sql = `SELECT count(*) FROM envelopes WHERE mailbox = (SELECT id FROM mailboxes WHERE hex(mailbox_id) = upper('${mailboxId}'))`;
  const out = execFileSync("sqlite3", [join(stateDir, "mailboxes.sqlite3"), sql], { encoding: "utf8" });
  return Number(out.trim());
}

describe("messages reach a peer who was offline, through the peer's mailbox", () => {
  const data = tempDir();
  const stateDir = join(data.path, "relay-state");
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const startMailboxRelay = (port = 0) => startRelay(port, ["--state-dir", stateDir]);
  const open = (name: string) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, name) });

  /** Every byte of the relay's mailbox database, its write-ahead log included. */
  function relayBytes(): Buffer {
    const parts = ["mailboxes.sqlite3", "mailboxes.sqlite3-wal"]
      .map((name) => join(stateDir, name))
      .filter((file) => existsSync(file))
      .map((file) => readFileSync(file));
    return Buffer.concat(parts);
  }

  /** The mailbox ids of ada and bo, learnt once both are set up. */
  const mailboxOf = new Map<string, string>();

  const envelopesFor = (p: Person) => envelopesIn(stateDir, mailboxOf.get(p.name) ?? "");

  beforeAll(async () => {
    relay = await startMailboxRelay();
    [ada, bo] = [await open("ada"), await open("bo")];
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) await p.stop();
    await relay?.stop();
    data.remove();
  });

  /**
   * bo quits; ada writes `texts`, edits the second and reacts to the first,
   * sees them "sent to mailbox" and quits; `between` runs; bo starts and
   * finds them, in order; ada starts and sees them delivered.
   */
  async function roundWhileAway(texts: string[], edited: string, between: () => Promise<void>): Promise<void> {
    const [first, second, third] = texts as [string, string, string];
    await bo.restart(async () => {
      await eventually(
        async () => !(await entry(ada, bo).getByLabel("Direct link open").count()),
        "ada to see bo's link closed",
        WAIT_MS,
      );
      for (const text of texts) await say(ada, text);
      await act(ada, second, "Edit message");
      const editor = ada.page.getByRole("textbox", { name: "Edit message" });
      await editor.fill(edited);
      await editor.press("Enter");
      await row(ada, edited).first().waitFor({ timeout: WAIT_MS });
      await act(ada, first, "React to message");
      await row(ada, first).getByRole("button", { name: "React with 👍" }).click();
      for (const text of [first, edited, third]) {
        await row(ada, text).getByRole("img", { name: "Sent to mailbox" }).waitFor({ timeout: WAIT_MS });
      }
      // Everything deposited, nothing left in ada's queue: she may quit.
      await eventually(async () => ((await call(ada, "mailbox_outbox_list")) as unknown[]).length === 0, "deposits");
      expect(envelopesFor(bo)).toBeGreaterThanOrEqual(5);
      const bytes = relayBytes();
      for (const text of [...texts, edited, ada.peerId, bo.peerId])
        expect(bytes.includes(Buffer.from(text))).toBe(false);
      expect((await ada.stop()).code).toBe(0);
      await between();
    });

    await pickOffline(bo, ada);
    for (const text of [first, edited, third]) await row(bo, text).first().waitFor({ timeout: WAIT_MS });
    await row(bo, edited).getByText("(edited)").waitFor({ timeout: WAIT_MS });
    await row(bo, first).getByRole("button", { name: "👍 1", exact: true }).waitFor({ timeout: WAIT_MS });
    expect(await row(bo, second).count()).toBe(0);
    const shown = await messages(bo).locator("[data-message-id]").allTextContents();
    const at = (text: string) => shown.findIndex((t) => t.includes(text));
    expect(at(first)).toBeLessThan(at(edited));
    expect(at(edited)).toBeLessThan(at(third));
    // Collected and acknowledged: the relay keeps nothing more for bo; bo's
    // "delivered" waits in ada's mailbox, since she is away.
    await eventually(() => envelopesFor(bo) === 0, "the relay to drop the acknowledged envelopes", WAIT_MS);
    await eventually(() => envelopesFor(ada) > 0, "bo's receipt in ada's mailbox", WAIT_MS);

    await ada.restart();
    await pick(ada, bo);
    for (const text of [first, edited, third]) {
      await row(ada, text).getByRole("img", { name: DELIVERED }).waitFor({ timeout: WAIT_MS });
    }
  }

  it("ada and bo talk once, and each learns where the other's mailbox is", async () => {
    await pick(ada, bo);
    await say(ada, "hello bo");
    await pick(bo, ada);
    await row(bo, "hello bo").first().waitFor({ timeout: WAIT_MS });
    // bo writes back: a first message from someone one never wrote to is only a request.
    await say(bo, "hello ada");
    await row(ada, "hello ada").first().waitFor({ timeout: WAIT_MS });
    for (const [self, other] of [
      [ada, bo],
      [bo, ada],
    ] as const)
      await conversationRow(self, other).waitFor({ timeout: WAIT_MS });
    for (const [self, other] of [
      [ada, bo],
      [bo, ada],
    ] as const) {
      await eventually(
        async () =>
          ((await call(self, "mailbox_get_peers")) as { peerId: string }[]).some((r) => r.peerId === other.peerId),
        `${self.name} to hold ${other.name}'s mailbox`,
        WAIT_MS,
      );
    }
    for (const p of [ada, bo])
      mailboxOf.set(p.name, ((await call(p, "mailbox_owner")) as { mailboxId: string }).mailboxId);
    // The settings show where one's own mailbox is.
    await ada.page.getByRole("button", { name: "Settings", exact: true }).click();
    await expect.poll(() => ada.page.getByTestId("mailbox-relay").textContent()).toContain(relay.url);
    await ada.page.getByRole("button", { name: "Close settings" }).click();
    await pick(ada, bo);
  }, 120_000);

  it("what ada writes while bo is away waits in bo's mailbox and reaches him in order", async () => {
    await roundWhileAway(
      ["first while away", "second while away", "third while away"],
      "second, reworded",
      async () => {},
    );
  }, 240_000);

  it("the same with the relay restarted while the envelopes wait", async () => {
    await roundWhileAway(
      ["one more for later", "two more for later", "three more for later"],
      "two, reworded",
      async () => {
        const port = relay.port;
        expect(await relay.stop()).toBe(0);
        relay = await startMailboxRelay(port);
        expect(envelopesFor(bo)).toBeGreaterThanOrEqual(5);
      },
    );
  }, 240_000);
  it("a group message for a member who is away waits in that member's mailbox", async () => {
    const cy = await open("cy");
    try {
      await entry(ada, bo).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
      await entry(ada, cy).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
      await sidebar(ada).getByRole("button", { name: "+ new group" }).click();
      const form = ada.page.getByRole("form", { name: "New group" });
      await form.getByLabel("Group name").fill("trio");
      await form.getByRole("checkbox", { name: "bo" }).check();
      await form.getByRole("checkbox", { name: "cy" }).check();
      await form.getByRole("button", { name: "create" }).click();
      const openGroup = async (p: Person) => {
        await groupRow(p, "trio").getByRole("button").first().click({ timeout: WAIT_MS });
        await composer(p).waitFor({ timeout: WAIT_MS });
      };
      for (const p of [bo, cy, ada]) await openGroup(p);

      await bo.restart(async () => {
        await eventually(
          async () => !(await entry(ada, bo).getByLabel("Direct link open").count()),
          "ada to see bo's link closed",
          WAIT_MS,
        );
        await say(ada, "to the trio while bo is away");
        await row(cy, "to the trio while bo is away").first().waitFor({ timeout: WAIT_MS });
        await eventually(async () => ((await call(ada, "mailbox_outbox_list")) as unknown[]).length === 0, "deposits");
        await eventually(() => envelopesFor(bo) > 0, "the group copy in bo's mailbox", WAIT_MS);
        // Nobody who holds the message is online when bo comes back: only his mailbox has it.
        expect((await ada.stop()).code).toBe(0);
        expect((await cy.stop()).code).toBe(0);
      });
      await openGroup(bo);
      await row(bo, "to the trio while bo is away").first().waitFor({ timeout: WAIT_MS });
      await ada.restart();
    } finally {
      await cy.stop();
    }
  }, 180_000);
});

describe("a mailbox on a partner relay", () => {
  const data = tempDir();
  let home: RelayProcess;
  let partner: RelayProcess;
  let ada: Person;
  let bo: Person;

  beforeAll(async () => {
    const keyFile = (name: string) => join(data.path, `${name}.key`);
    const keyOf = (name: string) =>
      execFileSync(RELAY_BINARY, ["--key-file", keyFile(name), "--show-public-key"])
        .toString()
        .trim();
    const [homeKey, partnerKey] = [keyOf("home"), keyOf("partner")];
    const state = (name: string) => ["--state-dir", join(data.path, `${name}-state`)];
    home = await startRelay(0, ["--key-file", keyFile("home"), "--partner", partnerKey, ...state("home")]);
    partner = await startRelay(0, [
      "--key-file",
      keyFile("partner"),
      "--partner",
      `${homeKey}@${home.url}`,
      ...state("partner"),
    ]);
    const open = (name: string) => openPerson({ name, relayUrl: home.url, dir: join(data.path, name) });
    [ada, bo] = [await open("ada"), await open("bo")];
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) await p.stop();
    await partner?.stop();
    await home?.stop();
    data.remove();
  });

  it("bo moves his mailbox to the partner relay in the settings, and ada's message for him waits there", async () => {
    await pick(ada, bo);
    await pick(bo, ada);
    await bo.page.getByRole("button", { name: "Settings", exact: true }).click();
    await expect.poll(() => bo.page.getByTestId("mailbox-relay").textContent()).toContain(home.url);
    await bo.page.getByRole("textbox", { name: "Move mailbox to relay" }).fill(partner.url);
    await bo.page.getByRole("button", { name: "Move", exact: true }).click();
    await expect
      .poll(() => bo.page.getByTestId("mailbox-relay").textContent(), { timeout: WAIT_MS })
      .toBe(`${partner.url} (connected)`);
    const moved = ((await call(bo, "mailbox_owner")) as { mailboxId: string }).mailboxId;
    // ada is told the new place over the open link.
    await eventually(
      async () =>
        ((await call(ada, "mailbox_get_peers")) as { peerId: string; info: string }[]).some(
          (r) => r.peerId === bo.peerId && r.info.includes(partner.url),
        ),
      "ada to learn bo's new mailbox",
      WAIT_MS,
    );
    await bo.page.getByRole("button", { name: "Close settings" }).click();

    await bo.restart(async () => {
      await eventually(
        async () => !(await entry(ada, bo).getByLabel("Direct link open").count()),
        "ada to see bo's link closed",
        WAIT_MS,
      );
      await say(ada, "written for the partner relay");
      await row(ada, "written for the partner relay")
        .getByRole("img", { name: "Sent to mailbox" })
        .waitFor({ timeout: WAIT_MS });
      expect(envelopesIn(join(data.path, "partner-state"), moved)).toBe(1);
    });
    await pick(bo, ada);
    await row(bo, "written for the partner relay").first().waitFor({ timeout: WAIT_MS });
    await eventually(() => envelopesIn(join(data.path, "partner-state"), moved) === 0, "bo to collect", WAIT_MS);
    await row(ada, "written for the partner relay").getByRole("img", { name: DELIVERED }).waitFor({ timeout: WAIT_MS });
  }, 180_000);
});
