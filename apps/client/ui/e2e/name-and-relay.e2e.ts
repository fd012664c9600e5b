import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Two things a person does in settings or sees happen to the network, with
// the real relay and hosts: a new display name reaches the peer linked at
// that moment, and a relay that goes away is said plainly, with Retry now
// bringing the connection back once the relay is there again.
const LINK_MS = 30_000;
const WAIT_MS = 30_000;

describe("a new name and a relay outage", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const open = (name: string) => openPerson({ name, relayUrl: relay.url, dir: join(data.path, name) });
  const peers = (p: Person) => p.page.getByRole("region", { name: "Peers" });

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [await open("ada"), await open("bo")];
  }, 90_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("a display name saved in settings reaches the linked peer", async () => {
    const row = peers(bo).getByRole("listitem").filter({ hasText: "ada" }).last();
    await row.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await ada.page.getByRole("button", { name: "Settings", exact: true }).click();
    const name = ada.page.getByRole("region", { name: "Display Name" }).getByRole("textbox");
    await name.fill("Ada Lovelace");
    await ada.page.getByRole("button", { name: "Save" }).click();
    await ada.page.getByText("Saved").waitFor({ timeout: WAIT_MS });
    await ada.page.getByRole("button", { name: "Close settings" }).click();
    await peers(bo).getByText("Ada Lovelace").first().waitFor({ timeout: WAIT_MS });
  }, 120_000);

  it("says the relay cannot be reached, and Retry now reconnects once it is back", async () => {
    const port = relay.port;
    const outage = ada.page.getByTestId("relay-outage");
    expect(await outage.count()).toBe(0);
    await relay.stop();
    await outage.waitFor({ timeout: WAIT_MS });
    // From the fifth attempt on the program waits 16 s or more between attempts by itself;
    // the press makes the next one at once.
    await outage.getByText(/\(attempt 5\)/).waitFor({ timeout: 60_000 });
    relay = await startRelay(port);
    await ada.page.getByRole("button", { name: "Retry now" }).click();
    await outage.waitFor({ state: "detached", timeout: WAIT_MS });
    await peers(ada).getByRole("listitem").filter({ hasText: "bo" }).first().waitFor({ timeout: LINK_MS });
  }, 120_000);
});
