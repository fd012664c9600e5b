import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCall, eventually, openPerson, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// A real client whose data channel the test drives sends what an attacker
// would; each case passes only when the victim's store and screens are safe.

const LINK_MS = 30_000;

interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null; connectedPeerIds: Set<string> };
    sendTo(peerId: string, text: string): boolean;
  };
}

function probe(): void {
  (window as unknown as PageProbe).__tarnwickExposeSession = true;
}

/** A ULID of the given millisecond time (random part fixed by `tail`). */
function ulid(time: number, tail: string): string {
  const alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  let head = "";
  let t = time;
  for (let i = 0; i < 10; i++) {
    head = alphabet[t % 32] + head;
    t = Math.floor(t / 32);
  }
  return (head + tail.padEnd(16, "0")).slice(0, 26);
}

interface StoredRow {
  id: string;
  senderPeerId: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  messageType?: string;
}

async function stored(person: Person): Promise<StoredRow[]> {
  const rows = await bridgeCall(person.page, person.host.token, "db_get_all_messages", {});
  return Array.isArray(rows) ? (rows as StoredRow[]) : [];
}

describe("a hostile peer", () => {
  const data = tempDir("tarnwick-hostile-peer-");
  let relay: RelayProcess;
  let victim: Person;
  let mallory: Person;
  let friend: Person;

  const open = (name: string) =>
    openPerson({ name, relayUrl: relay.url, dir: join(data.path, name), initScript: probe });

  /** Frames mallory sends over her proven link to the victim, as her own client never would. */
  async function send(frames: object[]): Promise<void> {
    const sent = await mallory.page.evaluate(
      ({ peerId, texts }) => texts.map((t) => (window as unknown as PageProbe).__tarnwickSession!.sendTo(peerId, t)),
      { peerId: victim.peerId, texts: frames.map((f) => JSON.stringify({ v: 1, ...f })) },
    );
    expect(sent.every(Boolean)).toBe(true);
  }

  const composer = (p: Person) => p.page.getByRole("textbox", { name: "Message", exact: true });
  const openConversation = async (self: Person, other: Person) => {
    const entry = self.page
      .getByRole("region", { name: "Peers" })
      .getByRole("listitem")
      .filter({ hasText: other.name });
    await entry.last().getByRole("button").first().click();
    await composer(self).waitFor({ timeout: LINK_MS });
  };

  /**
   * Resolves once the victim has handled everything mallory sent before: an
   * ordinary message mallory writes afterwards, on the same ordered channel,
   * is stored after it.
   */
  async function settled(marker: string): Promise<void> {
    const before = new Set((await stored(victim)).map((r) => r.id));
    await composer(mallory).fill(marker);
    await composer(mallory).press("Enter");
    await eventually(
      async () => (await stored(victim)).some((r) => !before.has(r.id) && r.senderPeerId === mallory.peerId),
      `the victim storing "${marker}"`,
      LINK_MS,
    );
  }

  const linked = (self: Person, other: Person) =>
    self.page.waitForFunction(
      (peerId) => (window as unknown as PageProbe).__tarnwickSession?.state.connectedPeerIds.has(peerId) === true,
      other.peerId,
      { timeout: LINK_MS },
    );

  beforeAll(async () => {
    relay = await startRelay();
    victim = await open("victor");
    mallory = await open("mallory");
    friend = await open("frieda");
    await linked(mallory, victim);
    await linked(victim, mallory);
    await openConversation(mallory, victim);
  });

  afterAll(async () => {
    for (const p of [victim, mallory, friend]) await p?.stop().catch(() => {});
    await relay?.stop();
    data.remove();
  });

  it("cannot plant history in the victim's name or a third person's", async () => {
    const planted = (sender: string, tail: string) => ({
      id: ulid(Date.now() - 60_000, tail),
      senderPeerId: sender,
      senderName: "planted",
      recipientPeerId: sender === victim.peerId ? mallory.peerId : victim.peerId,
      body: "00".repeat(40),
      timestamp: Date.now() - 60_000,
      encrypted: true,
    });
    await send([{ type: "sync-response", messages: [planted(victim.peerId, "A1"), planted(friend.peerId, "B2")] }]);
    await settled("after the planted history");
    const rows = await stored(victim);
    // Only mallory's own words are kept from mallory.
    expect(rows.filter((r) => r.senderPeerId !== mallory.peerId)).toEqual([]);
  });

  it("cannot break the conversation view with a time past what a Date holds", async () => {
    const id = ulid(Date.now(), "C3");
    await send([
      {
        type: "chat",
        message: {
          id,
          senderPeerId: mallory.peerId,
          senderName: "mallory",
          recipientPeerId: victim.peerId,
          body: "00".repeat(40),
          timestamp: 9e15,
          encrypted: true,
        },
      },
    ]);
    await settled("after the far future");
    expect((await stored(victim)).some((r) => r.id === id)).toBe(false);
    // The conversation still opens and shows mallory's other messages.
    await openConversation(victim, mallory);
    await victim.page
      .getByRole("log", { name: "Messages" })
      .locator("[data-message-id]")
      .first()
      .waitFor({ timeout: LINK_MS });
  });

  it("cannot fill the victim's disk with offers of huge names, and the victim's screens keep working", async () => {
    const before = (await stored(victim)).length;
    const offers = Array.from({ length: 40 }, (_, i) => ({
      type: "file-offer",
      fileId: `flood-${i}`,
      fileName: "x".repeat(250_000),
      fileSize: 1,
    }));
    await send(offers);
    await settled("after the flood");
    const rows = await stored(victim);
    // Only the marker arrived; no offer with a name past 255 bytes is kept.
    expect(rows.length).toBe(before + 1);
    expect(rows.some((r) => r.body.length > 10_000)).toBe(false);
    await victim.page.getByRole("button", { name: "Settings", exact: true }).click();
    await victim.page.getByRole("region", { name: "Discovery Nodes" }).waitFor({ timeout: LINK_MS });
  });

  it("cannot file a direct conversation under a group, nor make a group in another's name", async () => {
    const members = [mallory.peerId, victim.peerId, friend.peerId].sort();
    const group = (id: string, creatorPeerId: string) => ({ id, name: "team", members, creatorPeerId });
    await send([
      // A "group" whose id is the friend's PeerId would take in the victim's conversation with her.
      { type: "group-invite", group: group(friend.peerId, mallory.peerId), stateGeneration: 1, stateSignature: "00" },
      // A group that names the friend as its creator, without her signature.
      { type: "group-invite", group: group(ulid(Date.now(), "D4"), friend.peerId), stateGeneration: 1 },
    ]);
    await settled("after the invitations");
    const groups = (await bridgeCall(victim.page, victim.host.token, "db_get_groups", {})) as Array<{ id: string }>;
    expect(groups).toEqual([]);
  });

  it("cannot make the victim walk to relays it planted", async () => {
    await send([{ type: "known-servers", urls: ["wss://planted.example", "ws://plain.example"] }]);
    await settled("after the servers");
    // The screens' preferences live in the data directory, through the core.
    const prefs = (await bridgeCall(victim.page, victim.host.token, "prefs_get_all", {})) as Record<string, string>;
    expect(prefs["tarnwick:known-servers"] ?? "").not.toContain("planted.example");
    const suggested = prefs["tarnwick:suggested-servers"] ?? "";
    expect(suggested).toContain("wss://planted.example");
    expect(suggested).not.toContain("plain.example");
  });
});
