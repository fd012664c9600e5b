import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startEndpoints, type Endpoints } from "./hostile-endpoint";
import { startHostileRelay, type HostileClient, type HostileRelay, type RelayFrame } from "./hostile-relay";
import { bridgeCall, eventually, openPerson, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Real clients through a relay that attacks them: each case passes only when
// the victims are safe, judged by what the attacker's own endpoints received
// and by what the victims' stores and screens show afterwards.

const LINK_MS = 30_000;
/** The only frames a link may carry before both ends proved themselves on it. */
const PROOF_FRAMES = new Set(["link-hello", "link-proof"]);

const frameTypes = (texts: string[]) =>
  texts.map((t) => {
    try {
      return String((JSON.parse(t) as { type?: unknown }).type);
    } catch {
      return "(not JSON)";
    }
  });

const isSignal = (f: RelayFrame): f is RelayFrame & { targetPeerId: string; payload: Record<string, unknown> } =>
  f.type === "signal" && typeof f.targetPeerId === "string" && typeof f.payload === "object" && f.payload !== null;

type Candidate = { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null };
const candidateOf = (p: Record<string, unknown>): Candidate => ({
  candidate: String(p.candidate),
  sdpMid: (p.sdpMid as string | null) ?? null,
  sdpMLineIndex: (p.sdpMLineIndex as number | null) ?? null,
});

/** A signal to `to` that the relay says comes from `from`. */
function signalFrom(from: HostileClient, payload: Record<string, unknown>): RelayFrame {
  return {
    type: "signal",
    fromPeerId: from.peerId,
    ...(from.deviceId ? { fromDeviceId: from.deviceId } : {}),
    payload,
  };
}

async function storedBodies(person: Person): Promise<string[]> {
  const rows = await bridgeCall(person.page, person.host.token, "db_get_all_messages", {});
  const list = Array.isArray(rows) ? rows : [];
  return list.map((r) => String((r as { body?: unknown }).body));
}

describe("a hostile relay", () => {
  const data = tempDir("tarnwick-hostile-relay-");
  let real: RelayProcess;
  let relay: HostileRelay;
  let endpoints: Endpoints;
  const people: Person[] = [];
  /** What alice sent the attacker while it sat in the middle, for the replay. */
  let captured: string[] = [];

  async function open(name: string): Promise<Person> {
    // Of two people exactly one offers, so the attacker has one offer to answer.
    const person = await openPerson({ name, relayUrl: relay.url, dir: join(data.path, name), linkToListed: "lower" });
    people.push(person);
    await eventually(() => relay.client(person.peerId) !== undefined, `${name} logged in through the relay`);
    return person;
  }

  beforeAll(async () => {
    real = await startRelay();
    relay = await startHostileRelay(real.url);
    endpoints = await startEndpoints(relay.origin, join(data.path, "attacker"));
  });

  afterAll(async () => {
    for (const p of people) await p.stop().catch(() => {});
    await endpoints?.close();
    await relay?.close();
    await real?.stop();
    data.remove();
  });

  it("posing as the user's own device gets no frame and no link", async () => {
    const victim = await open("vera");
    const self = relay.client(victim.peerId)!;
    // The victim's answers and candidates to its "own device" go to the attacker's endpoint.
    relay.onClientFrame = (client, frame) => {
      if (client !== self || !isSignal(frame) || frame.targetPeerId !== victim.peerId) return undefined;
      const p = frame.payload;
      if (p.type === "answer") void endpoints.accept("own", String(p.sdp));
      if (p.type === "ice-candidate") void endpoints.addCandidate("own", candidateOf(p));
      return [];
    };
    const offer = await endpoints.offer("own");
    // A signal in the victim's own name that names no device, as a relay can invent one.
    self.toClient({ type: "signal", fromPeerId: victim.peerId, payload: { type: "offer", sdp: offer } });
    await eventually(
      () => victim.logs.some((l) => l.includes("from our own PeerId that names no device")),
      "the victim dropping the signal",
      LINK_MS,
    );
    expect(await endpoints.isOpen("own")).toBe(false);
    expect(await endpoints.received("own")).toEqual([]);
    expect(self.sent.filter((f) => isSignal(f) && f.targetPeerId === victim.peerId)).toEqual([]);
    relay.onClientFrame = null;
  });

  it("sitting in the middle of two clients learns nothing and links nobody", async () => {
    const alice = await open("alice");
    const bob = await open("bob");
    const a = relay.client(alice.peerId)!;
    const b = relay.client(bob.peerId)!;
    const other = (c: HostileClient) => (c === a ? b : a);
    // Each side's offer is answered by the attacker's endpoint facing it; the
    // attacker then offers to the other side in the offerer's name and passes
    // every frame between its two endpoints.
    relay.onClientFrame = (client, frame) => {
      if ((client !== a && client !== b) || !isSignal(frame) || frame.targetPeerId !== other(client).peerId) {
        return undefined;
      }
      const to = other(client);
      const p = frame.payload;
      if (p.type === "offer") {
        void (async () => {
          const answer = await endpoints.answer(`face-${client.peerId}`, String(p.sdp));
          client.toClient(signalFrom(to, { type: "answer", sdp: answer }));
          const offer = await endpoints.offer(`face-${to.peerId}`);
          await endpoints.bridge(`face-${client.peerId}`, `face-${to.peerId}`);
          to.toClient(signalFrom(client, { type: "offer", sdp: offer }));
        })();
      } else if (p.type === "answer") {
        void endpoints.accept(`face-${client.peerId}`, String(p.sdp));
      } else if (p.type === "ice-candidate") {
        void endpoints.addCandidate(`face-${client.peerId}`, candidateOf(p));
      }
      return [];
    };

    // The attacker's channels open, the frames cross, and both ends refuse the proofs they get.
    await eventually(
      async () => (await endpoints.isOpen(`face-${alice.peerId}`)) && (await endpoints.isOpen(`face-${bob.peerId}`)),
      "the attacker's endpoints connected to both",
      LINK_MS,
    );
    for (const [victim, peer] of [
      [alice, bob],
      [bob, alice],
    ] as const) {
      await eventually(
        () => victim.logs.some((l) => l.includes(`closing link to ${peer.peerId.slice(0, 8)}`)),
        `${victim.name} closing the link that does not prove itself`,
        LINK_MS,
      );
    }
    const seen = [
      ...(await endpoints.received(`face-${alice.peerId}`)),
      ...(await endpoints.received(`face-${bob.peerId}`)),
    ];
    expect(seen.length).toBeGreaterThan(0);
    expect(frameTypes(seen).filter((t) => !PROOF_FRAMES.has(t))).toEqual([]);
    captured = await endpoints.received(`face-${alice.peerId}`);

    // Nothing alice writes meanwhile reaches bob or the attacker, through the next attempt to link either.
    const closings = () => alice.logs.filter((l) => l.includes(`closing link to ${bob.peerId.slice(0, 8)}`)).length;
    const entry = alice.page.getByRole("region", { name: "Peers" }).getByRole("listitem").filter({ hasText: "bob" });
    await entry.last().getByRole("button").first().click();
    const composer = alice.page.getByRole("textbox", { name: "Message", exact: true });
    await composer.fill("only for bob");
    await composer.press("Enter");
    const written = closings();
    await eventually(() => closings() > written, "alice trying bob's link again, and refusing it again", 2 * LINK_MS);
    expect(await alice.page.locator(`[data-peer-id="${bob.peerId}"][data-link="open"]`).count()).toBe(0);
    const after = [
      ...(await endpoints.received(`face-${alice.peerId}`)),
      ...(await endpoints.received(`face-${bob.peerId}`)),
    ];
    expect(frameTypes(after).filter((t) => !PROOF_FRAMES.has(t))).toEqual([]);
    expect(after.some((t) => t.includes("only for bob"))).toBe(false);
    expect((await storedBodies(bob)).length).toBe(0);
    relay.onClientFrame = null;
  });

  it("replaying a proof it recorded opens no link", async () => {
    const alice = people.find((p) => p.name === "alice")!;
    const bob = people.find((p) => p.name === "bob")!;
    const a = relay.client(alice.peerId)!;
    const b = relay.client(bob.peerId)!;
    expect(frameTypes(captured)).toContain("link-proof");
    const closings = () => bob.logs.filter((l) => l.includes(`closing link to ${alice.peerId.slice(0, 8)}`)).length;
    const before = closings();
    // Bob's answers to "alice" go to the attacker's endpoint, which then says what alice once said.
    relay.onClientFrame = (client, frame) => {
      if (client !== b || !isSignal(frame) || frame.targetPeerId !== alice.peerId) return undefined;
      const p = frame.payload;
      if (p.type === "answer") void endpoints.accept("replay", String(p.sdp));
      if (p.type === "ice-candidate") void endpoints.addCandidate("replay", candidateOf(p));
      return [];
    };
    const offer = await endpoints.offer("replay");
    b.toClient(signalFrom(a, { type: "offer", sdp: offer }));
    await eventually(() => endpoints.isOpen("replay"), "bob answering the attacker's offer", LINK_MS);
    for (const text of captured.filter((t) => PROOF_FRAMES.has(frameTypes([t])[0] ?? ""))) {
      await endpoints.send("replay", text);
    }
    await eventually(() => closings() > before, "bob refusing the replayed proof", LINK_MS);
    expect(frameTypes(await endpoints.received("replay")).filter((t) => !PROOF_FRAMES.has(t))).toEqual([]);
    relay.onClientFrame = null;
  });
});
