import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  eventually,
  openPerson,
  ROOT,
  screenshotThemes,
  startRelay,
  tempDir,
  type Person,
  type RelayProcess,
} from "./support";

// Three people, the real relay and real hosts: contacts and a group, all through the screens.
const LINK_MS = 45_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/groups");

interface GroupProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: { feature(name: string): unknown };
}

/** Asks the page for its session, so the suite can read group keys it never shows. */
function probe(): void {
  (window as unknown as GroupProbe).__tarnwickExposeSession = true;
}

const NAMES = ["ada", "bo", "cy"] as const;
type Name = (typeof NAMES)[number];

describe("three people make contacts and share a group", () => {
  const data = tempDir();
  let relay: RelayProcess;
  // Filled in beforeAll, as relay is.
  const people = {} as Record<Name, Person>;

  const open = async (name: Name) => {
    people[name] = await openPerson({
      name,
      relayUrl: relay.url,
      dir: join(data.path, name),
      viewport: { width: 1100, height: 760 },
      initScript: probe,
    });
    return people[name];
  };

  const sidebar = (p: Person) => p.page.getByRole("complementary", { name: "Sidebar" });
  const section = (p: Person, name: string) => sidebar(p).getByRole("region", { name, exact: true });
  /** A row of the sidebar's list: "contact" (a contact without a conversation), "group", "peer" or "conversation". */
  const listRow = (p: Person, kind: string, name: string) =>
    sidebar(p).locator(`[data-kind="${kind}"]`).filter({ hasText: name });
  const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });

  /** The peer's row under its relay, once the direct link is up. */
  async function peerRow(self: Person, other: Person) {
    const entry = section(self, "Peers").getByRole("listitem").filter({ hasText: other.name }).last();
    await entry.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    return entry;
  }

  async function openGroup(p: Person, name: string): Promise<void> {
    await listRow(p, "group", name).getByRole("button").first().click();
    await composer(p).waitFor({ timeout: WAIT_MS });
  }

  async function say(p: Person, text: string): Promise<void> {
    await composer(p).fill(text);
    await composer(p).press("Enter");
  }

  /** The group's key as the person's engine holds it (never shown on screen). */
  function groupKey(p: Person, groupId: string): Promise<{ key: string; generation: number } | null> {
    return p.page.evaluate((id) => {
      const groups = (window as unknown as GroupProbe).__tarnwickSession?.feature("groups") as
        { store: { getKeyEntry(id: string): { key: string; generation: number } | undefined } } | undefined;
      return groups?.store.getKeyEntry(id) ?? null;
    }, groupId);
  }

  function groupIdOf(p: Person, name: string): Promise<string> {
    return eventually(
      () => listRow(p, "group", name).first().getAttribute("data-group-id"),
      `${p.name} lists ${name}`,
      WAIT_MS,
    ) as Promise<string>;
  }

  /** Whether the text appears anywhere in the person's store files (WAL included). */
  function inStore(p: Person, text: string): boolean {
    const needle = Buffer.from(text, "utf8");
    return ["tarnwick.db", "tarnwick.db-wal"].some(
      (f) => existsSync(join(p.dataDir, f)) && readFileSync(join(p.dataDir, f)).includes(needle),
    );
  }

  async function storedGroupRows(p: Person, groupId: string) {
    const rows = (await bridgeCall(p.page, p.host.token, "db_get_all_messages", {})) as Array<{
      id: string;
      senderPeerId: string;
      recipientPeerId: string;
      body: string;
      encrypted: boolean;
    }>;
    return rows.filter((r) => r.recipientPeerId === groupId);
  }

  beforeAll(async () => {
    relay = await startRelay();
    for (const name of NAMES) await open(name);
  }, 120_000);

  afterAll(async () => {
    for (const p of Object.values(people)) await p.stop();
    await relay?.stop();
    data.remove();
  });

  it("a request accepted makes ada and bo contacts; requests crossing between bo and cy end accepted on both sides", async () => {
    const { ada, bo, cy } = people;
    await (await peerRow(ada, bo)).getByRole("button", { name: "Send contact request" }).click();
    await (await peerRow(ada, bo)).getByText("requested").waitFor({ timeout: WAIT_MS });
    await section(bo, "contact requests").getByRole("button", { name: "accept ada" }).click({ timeout: WAIT_MS });
    await listRow(ada, "contact", "bo").waitFor({ timeout: WAIT_MS });
    await listRow(bo, "contact", "ada").waitFor({ timeout: WAIT_MS });

    await peerRow(bo, cy);
    await peerRow(cy, bo);
    // Both ask at the same moment of the machine's one clock, so the requests cross. On a
    // loaded machine one page's timer may still run late, after the other's request came in
    // and its button gave way to "accept": what the engine does then is asked of it directly.
    const at = Date.now() + 1000;
    for (const [self, other] of [
      [bo, cy],
      [cy, bo],
    ] as const) {
      await self.page.evaluate(
        ({ peerId, when }) =>
          void setTimeout(() => {
            const contacts = (window as unknown as GroupProbe).__tarnwickSession?.feature("contacts") as
              { sendContactRequest(peerId: string): void } | undefined;
            contacts?.sendContactRequest(peerId);
          }, when - Date.now()),
        { peerId: other.peerId, when: at },
      );
    }
    await listRow(bo, "contact", "cy").waitFor({ timeout: WAIT_MS });
    await listRow(cy, "contact", "bo").waitFor({ timeout: WAIT_MS });
    expect(await section(cy, "contact requests").count()).toBe(0);
    await screenshotThemes(ada.page, SHOTS, "contacts-ada");
  }, 180_000);

  it("ada makes a group with bo and cy (away at the time); each one's message reaches the other two, ciphertext in every store", async () => {
    const { ada, bo } = people;
    await peerRow(ada, people.cy);
    await sidebar(ada).getByRole("button", { name: "+ new group" }).click();
    const form = ada.page.getByRole("form", { name: "New group" });
    await form.getByLabel("Group name").fill("trio");
    await form.getByRole("checkbox", { name: "bo" }).check();
    await form.getByRole("checkbox", { name: "cy" }).check();
    await screenshotThemes(ada.page, SHOTS, "new-group-form-ada");
    // cy goes away with the form still open: the invitation waits for its next link.
    const cy = people.cy;
    let groupId = "";
    await cy.restart(async () => {
      await form.getByRole("button", { name: "create" }).click();
      groupId = await groupIdOf(ada, "trio");
      await groupIdOf(bo, "trio");
    });
    await groupIdOf(cy, "trio");
    await eventually(
      async () => (await groupKey(cy, groupId))?.key === (await groupKey(ada, groupId))?.key,
      "cy holds the key",
      LINK_MS,
    );

    const lines: Array<[Person, string]> = [
      [ada, "ada to the group"],
      [bo, "bo to the group"],
      [cy, "cy to the group"],
    ];
    for (const p of [ada, bo, cy]) await openGroup(p, "trio");
    for (const [p, text] of lines) {
      await say(p, text);
      for (const other of [ada, bo, cy]) await messages(other).getByText(text).waitFor({ timeout: WAIT_MS });
    }
    for (const p of [ada, bo, cy]) {
      const rows = await storedGroupRows(p, groupId);
      expect(rows).toHaveLength(3);
      expect(rows.every((r) => r.encrypted)).toBe(true);
      for (const [, text] of lines) expect(inStore(p, text)).toBe(false);
      await screenshotThemes(p.page, SHOTS, `group-${p.name}`);
    }

    // The group view searches as a direct conversation does.
    const boRows = () => messages(bo).locator("[data-message-id]");
    await bo.page.getByRole("button", { name: "Search messages" }).click();
    await bo.page.getByRole("textbox", { name: "Search messages" }).fill("CY TO");
    const count = bo.page.getByRole("status").filter({ hasText: /result/ });
    await expect.poll(() => count.textContent()).toBe("1 result 1/1");
    await expect.poll(() => boRows().count()).toBe(1);
    await bo.page.getByRole("button", { name: "Close search" }).click();
    await expect.poll(() => boRows().count()).toBe(3);
  }, 240_000);

  it("ada removes cy: the key rotates, and what follows is beyond cy's key", async () => {
    const { ada, bo, cy } = people;
    const groupId = await groupIdOf(ada, "trio");
    const before = (await groupKey(ada, groupId))!;
    await ada.page.getByRole("button", { name: /^\d+ members?$/ }).click();
    await screenshotThemes(ada.page, SHOTS, "member-list-ada");
    await ada.page.getByRole("region", { name: "Members" }).getByRole("button", { name: "Remove cy" }).click();
    await ada.page.getByRole("alertdialog").getByRole("button", { name: "Remove", exact: true }).click();
    await ada.page
      .getByRole("button", { name: /^\d+ members?$/ })
      .getByText("2 members")
      .waitFor({ timeout: WAIT_MS });
    const after = await eventually(
      async () => {
        const k = await groupKey(ada, groupId);
        return k && k.key !== before.key ? k : undefined;
      },
      "the key rotates",
      WAIT_MS,
    );
    expect(after.generation).toBe(before.generation + 1);
    await eventually(async () => (await groupKey(bo, groupId))?.key === after.key, "bo takes the new key", WAIT_MS);
    expect((await groupKey(cy, groupId))?.key).toBe(before.key);

    await say(ada, "only for bo now");
    await messages(bo).getByText("only for bo now").waitFor({ timeout: WAIT_MS });
    // Whatever reached cy is ciphertext under a key it does not hold.
    expect(inStore(cy, "only for bo now")).toBe(false);
    expect(await messages(cy).getByText("only for bo now").count()).toBe(0);
    for (const row of await storedGroupRows(cy, groupId)) {
      expect(row.encrypted).toBe(true);
    }
    const cyRows = await storedGroupRows(cy, groupId);
    const opened = await Promise.all(
      cyRows.map((r) =>
        bridgeCall(cy.page, cy.host.token, "decrypt_group_message", {
          keyHex: before.key,
          ciphertextHex: r.body,
          groupId,
          senderPeerId: r.senderPeerId,
          messageId: r.id,
          kind: "group-message",
          fromStore: true,
        }).catch(() => null),
      ),
    );
    expect(opened).not.toContain("only for bo now");
  }, 180_000);

  it("bo leaves, and the group stays gone from bo's sidebar after a restart", async () => {
    const { ada, bo } = people;
    const groupId = await groupIdOf(bo, "trio");
    await openGroup(bo, "trio");
    await bo.page.getByRole("button", { name: /^\d+ members?$/ }).click();
    await bo.page.getByRole("button", { name: "Leave group" }).click();
    await bo.page.getByRole("alertdialog").getByRole("button", { name: "Leave group" }).click();
    await listRow(bo, "group", "trio").waitFor({ state: "detached", timeout: WAIT_MS });
    await ada.page
      .getByRole("button", { name: /^\d+ members?$/ })
      .getByText("1 member")
      .waitFor({ timeout: WAIT_MS });

    await bo.restart();
    const again = bo;
    await peerRow(again, ada);
    // ada's link is up and any invitation it would send has had its chance.
    await eventually(async () => (await groupKey(again, groupId)) === null, "bo holds no key", WAIT_MS);
    expect(await sidebar(again).getByText("trio").count()).toBe(0);
    await screenshotThemes(again.page, SHOTS, "bo-after-leaving");
  }, 180_000);
});
