import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPerson, ROOT, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Two people chat through the screens alone: pick the peer in the sidebar, type, press Enter.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
const SHOTS = join(ROOT, "test-artifacts/e2e/conversation");

describe("two people chat through the conversation screens", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const open = (name: string) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, name) });

  /** Opens the conversation with `other` from the sidebar once the direct link is up. */
  async function pick(self: Person, other: Person): Promise<void> {
    const peers = self.page.getByRole("region", { name: "Peers" });
    // The innermost entry: a relay's entry holds its peers' entries.
    const entry = peers.getByRole("listitem").filter({ hasText: other.name }).last();
    await entry.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry.getByRole("button").first().click();
    await composer(self).waitFor({ timeout: WAIT_MS });
    // The header says "encrypted" once the peer's key is proven on the link.
    await self.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
  }

  async function say(self: Person, text: string): Promise<void> {
    const box = composer(self);
    await box.fill(text);
    await box.press("Enter");
  }

  const messages = (p: Person) => p.page.getByRole("log", { name: "Messages" });
  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });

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
    await pick(ada, bo);
    await say(ada, "hello bo, <b>not bold</b>");
    await pick(bo, ada);
    await messages(bo).getByText("hello bo, <b>not bold</b>").waitFor({ timeout: WAIT_MS });
    await say(bo, "hello ada");
    await messages(ada).getByText("hello ada").waitFor({ timeout: WAIT_MS });
    // bo has the conversation open and in view: ada's message is marked read.
    await messages(ada).getByRole("img", { name: "Read by recipient" }).first().waitFor({ timeout: WAIT_MS });
    for (const p of [ada, bo]) await p.page.screenshot({ path: join(SHOTS, `${p.name}.png`) });
  }, 150_000);
});
