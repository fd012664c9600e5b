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

// Trust through the screens: a removed member is told, a changed key asks
// before sending and can be marked verified, a stranger who takes a
// contact's name arrives as a request with a warning and can be blocked
// (and then reaches nothing) and unblocked, and a second device of an
// identity is announced on the first.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/trust");

describe("trust on the screens", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;
  /** Set up as "mallory", then calls herself "bo". */
  let mallory: Person;
  let laptop: Person | undefined;

  const open = (name: string, dir = name) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, dir) });
  const sidebar = (p: Person) => p.page.getByRole("complementary", { name: "Sidebar" });
  const section = (p: Person, name: string) => sidebar(p).getByRole("region", { name, exact: true });
  const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
  /** The open conversation's header. */
  const header = (p: Person) => p.page.locator("main header");
  /** The sidebar row of a peer, by id: names need not tell peers apart. */
  const entry = (self: Person, other: Person) =>
    section(self, "Peers").locator(`[role="listitem"][data-peer-id="${other.peerId}"]`).last();
  /** A row of the sidebar's list: "contact" (a contact without a conversation), "group", "peer" or "conversation". */
  const listRow = (p: Person, kind: string, name: string) =>
    sidebar(p).locator(`[data-kind="${kind}"]`).filter({ hasText: name });

  async function pick(self: Person, other: Person): Promise<void> {
    await entry(self, other).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(self, other).getByRole("button").first().click();
    await composer(self).waitFor({ timeout: WAIT_MS });
  }

  async function say(self: Person, text: string): Promise<void> {
    await composer(self).fill(text);
    await composer(self).press("Enter");
  }

  const storedFrom = async (p: Person, from: Person) =>
    ((await bridgeCall(p.page, p.host.token, "db_get_all_messages", {})) as { senderPeerId: string }[]).filter(
      (m) => m.senderPeerId === from.peerId,
    );

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo, mallory] = [await open("ada"), await open("bo"), await open("mallory")];
  }, 120_000);

  afterAll(async () => {
    for (const p of [ada, bo, mallory, laptop]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("ada and bo become contacts; ada removes bo from a group, and bo's view says so and offers no composer", async () => {
    await entry(ada, bo).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(ada, mallory).getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry(ada, bo).getByRole("button", { name: "Send contact request" }).click();
    await section(bo, "contact requests").getByRole("button", { name: "accept ada" }).click();
    await listRow(ada, "contact", "bo").waitFor({ timeout: WAIT_MS });

    await sidebar(ada).getByRole("button", { name: "+ new group" }).click();
    const form = ada.page.getByRole("form", { name: "New group" });
    await form.getByLabel("Group name").fill("duo");
    await form.getByRole("checkbox", { name: "bo" }).check();
    await form.getByRole("button", { name: "create" }).click();
    for (const p of [ada, bo]) await listRow(p, "group", "duo").waitFor({ timeout: WAIT_MS });
    await listRow(bo, "group", "duo").getByRole("button").first().click();
    await messages(bo).getByText("ada created the group").waitFor({ timeout: WAIT_MS });
    await composer(bo).waitFor();

    await messages(ada).getByText("You created the group").waitFor({ timeout: WAIT_MS });
    await ada.page.getByRole("button", { name: /^\d+ members?$/ }).click();
    await ada.page.getByRole("region", { name: "Members" }).getByRole("button", { name: "Remove bo" }).click();
    await ada.page.getByRole("alertdialog").getByRole("button", { name: "Remove", exact: true }).click();
    await ada.page
      .getByRole("button", { name: /^\d+ members?$/ })
      .getByText("1 member")
      .waitFor({ timeout: WAIT_MS });
    await messages(ada).getByText("bo was removed from the group").waitFor({ timeout: WAIT_MS });
    await messages(ada).getByText("The group's key was changed").waitFor({ timeout: WAIT_MS });

    await bo.page.getByRole("region", { name: "Not a member" }).waitFor({ timeout: WAIT_MS });
    await messages(bo).getByText("You were removed from this group").waitFor();
    await bo.page.getByRole("status").filter({ hasText: "You were removed from this group" }).waitFor();
    expect(await composer(bo).count()).toBe(0);
    await screenshotThemes(bo.page, SHOTS, "removed-bo");
  }, 180_000);

  it("a changed key is an event, the first send asks, and Mark as verified shows in the header and the peer info", async () => {
    await bridgeCall(ada.page, ada.host.token, "db_save_known_key", {
      peerId: bo.peerId,
      x25519Public: "ab".repeat(32),
    });
    await bo.restart();
    await pick(ada, bo);
    await messages(ada).getByText("Your safety number with bo changed").waitFor({ timeout: LINK_MS });
    await header(ada).getByText("safety number changed").waitFor();
    expect(
      await header(ada)
        .getByTitle(/^End-to-end encrypted/)
        .count(),
    ).toBe(0);

    await say(ada, "is this still you?");
    const ask = ada.page.getByRole("alertdialog", { name: "Send anyway?" });
    await ask.waitFor({ timeout: WAIT_MS });
    await screenshotThemes(ada.page, SHOTS, "send-anyway-ada");
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await messages(ada).getByText("is this still you?").count()).toBe(0);

    await say(ada, "is this still you?");
    await ask.getByRole("button", { name: "Send anyway" }).click();
    await pick(bo, ada);
    await messages(bo).getByText("is this still you?").waitFor({ timeout: WAIT_MS });

    await ada.page.getByRole("button", { name: "View peer info for bo" }).click();
    const info = ada.page.getByRole("dialog", { name: "Peer Info" });
    await info.getByText("Not verified").waitFor();
    await info.getByText(bo.peerId.slice(-16).replace(/(.{4})(?=.)/g, "$1 ")).waitFor();
    await info.getByRole("button", { name: "Verify Safety Number" }).click();
    const safety = ada.page.getByRole("dialog", { name: "Safety Number" });
    await safety.getByRole("button", { name: "Mark as verified" }).click();
    await safety.getByText("Verified").waitFor();
    await ada.page.keyboard.press("Escape");
    await header(ada).getByText("verified", { exact: true }).waitFor();
    expect(await header(ada).getByText("safety number changed").count()).toBe(0);
    // Verifying acknowledged the change: the next message goes at once.
    await say(ada, "verified now");
    await messages(bo).getByText("verified now").waitFor({ timeout: WAIT_MS });
    await ada.page.getByRole("button", { name: "View peer info for bo" }).click();
    await ada.page.getByRole("dialog", { name: "Peer Info" }).getByText("Verified", { exact: true }).waitFor();
    await ada.page.keyboard.press("Escape");
  }, 180_000);

  it("a stranger named like a contact arrives as a request with the warning; blocked, she reaches nothing; unblocked, she does", async () => {
    await bridgeCall(mallory.page, mallory.host.token, "update_display_name", { displayName: "bo" });
    // Her links prove the name she has when her session starts.
    await mallory.restart();
    await pick(mallory, ada);
    await say(mallory, "hi ada, new number");

    const requests = section(ada, "Message requests");
    const request = requests.locator(`li[data-request="${mallory.peerId}"]`);
    await request.waitFor({ timeout: WAIT_MS });
    await request.getByText("Same name as your contact bo").waitFor();
    await screenshotThemes(ada.page, SHOTS, "request-ada");
    // Not among the recent conversations, and the real bo is not a request.
    expect(await requests.locator(`li[data-request="${bo.peerId}"]`).count()).toBe(0);

    await request.getByRole("button").first().click();
    await messages(ada).getByText("hi ada, new number").waitFor({ timeout: WAIT_MS });
    await header(ada).getByText("Same name as your contact bo").waitFor();
    const bar = ada.page.getByRole("region", { name: "Message request", exact: true });
    await bar.getByText("Same name as your contact bo").waitFor();

    await bar.getByRole("button", { name: "Block bo" }).click();
    await ada.page.getByRole("region", { name: "Blocked" }).waitFor({ timeout: WAIT_MS });
    await entry(ada, mallory).getByLabel("No direct link").waitFor({ timeout: LINK_MS });
    await entry(mallory, ada).getByLabel("No direct link").waitFor({ timeout: LINK_MS });
    expect(await storedFrom(ada, mallory)).toEqual([]);

    // What she writes now waits on her side: there is no link to carry it.
    await say(mallory, "let me in");
    await messages(mallory)
      .locator("[data-message-id]")
      .filter({ hasText: "let me in" })
      .getByRole("img", { name: "Queued — peer is offline" })
      .waitFor({ timeout: WAIT_MS });
    expect(await storedFrom(ada, mallory)).toEqual([]);
    expect(await section(ada, "Message requests").count()).toBe(0);

    await ada.page.getByRole("button", { name: "Settings", exact: true }).click();
    const blocked = ada.page.getByRole("region", { name: "Blocked peers" });
    await blocked.getByText("bo").waitFor();
    await screenshotThemes(ada.page, SHOTS, "blocked-settings-ada");
    await blocked.getByRole("button", { name: "Unblock bo" }).click();
    await blocked.getByText("No one is blocked.").waitFor();
    await ada.page.getByRole("button", { name: "Close settings" }).click();
    // Unblocked, the link opens and her waiting message arrives, as a request again.
    await section(ada, "Message requests")
      .locator(`li[data-request="${mallory.peerId}"]`)
      .waitFor({ timeout: 3 * LINK_MS });
    await eventually(async () => (await storedFrom(ada, mallory)).length === 1, "her message is stored", WAIT_MS);
  }, 240_000);

  it("a second device of ada's identity is announced on the first, and settings list it", async () => {
    laptop = await open("ada", "ada-laptop");
    expect(laptop.peerId).toBe(ada.peerId);
    const notice = ada.page.getByRole("alert").filter({ hasText: "A new device signed in with your identity" });
    await notice.waitFor({ timeout: LINK_MS });
    // The relay's list comes first; then the laptop proves the identity on its link.
    await notice.getByText(/It proved it holds your identity's key/).waitFor({ timeout: LINK_MS });
    // The new device found the first one there already: no notice of its own.
    await laptop.page.getByRole("button", { name: "Settings", exact: true }).waitFor();
    expect(await laptop.page.getByText("A new device signed in with your identity").count()).toBe(0);
    await screenshotThemes(ada.page, SHOTS, "new-device-ada");

    await notice.getByRole("button", { name: "This wasn't me" }).click();
    const explained = ada.page.getByRole("alertdialog", { name: "Someone else has your credentials" });
    await explained.getByText(/The only remedy is to rotate your identity/).waitFor();
    await explained.getByRole("button", { name: "Rotate identity" }).click();
    // The rotation form itself, open and saying why, not only the settings.
    const rotation = ada.page.getByRole("region", { name: "Rotate Identity" });
    await rotation.getByText(/You said a new device of your identity was not you/).waitFor();
    await rotation.getByLabel("Current password").waitFor();
    const devices = ada.page.getByRole("region", { name: "Your devices" });
    await devices.locator("[data-device]").first().waitFor();
    await devices
      .getByText(/First seen .* · Last seen /)
      .first()
      .waitFor();
    await ada.page.getByRole("button", { name: "Close settings" }).click();
    await notice.getByRole("button", { name: "This was me" }).click();
    await notice.waitFor({ state: "detached" });
  }, 180_000);
});
