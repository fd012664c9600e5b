import { describe, expect, it } from "vitest";
import { wire } from "../messaging/envelope";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { ownContactName, type ContactBook } from "./contact-book";

useFakeNetwork();

type Client = ReturnType<typeof client>;

function client(relay: FakeRelay, peerId: string, core = new FakeCore(peerId)) {
  const c = fakeClient(relay, core);
  return { ...c, contacts: c.session.feature<ContactBook>("contacts")!, id: peerId };
}

async function pair(startHigh = true) {
  const relay = new FakeRelay();
  const low = client(relay, LOW);
  const high = client(relay, HIGH);
  await low.session.start();
  if (startHigh) await high.session.start();
  await flush(200);
  return { relay, low, high };
}

async function restart(relay: FakeRelay, old: Client): Promise<Client> {
  old.session.teardown();
  const again = client(relay, old.id, old.core);
  await again.session.start();
  await flush(200);
  return again;
}

const sentFrames = (from: Client, to: string, type: string) =>
  ((from.session.connMgr.get(to)?.dataChannel as unknown as { sent: string[] } | undefined)?.sent ?? [])
    .map((t) => JSON.parse(t) as Record<string, unknown>)
    .filter((f) => f.type === type);

describe("the contact handshake", () => {
  it("a request answered with accept makes both sides contacts, names included, and survives a restart", async () => {
    const { relay, low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    await flush(100);
    expect(low.contacts.contactState(HIGH)).toEqual({ status: "pending", direction: "outgoing" });
    expect(high.contacts.incomingRequests().map((c) => [c.peerId, c.displayName])).toEqual([[LOW, "user-1"]]);
    await high.contacts.respondToContactRequest(LOW, true);
    await flush(100);
    expect(low.contacts.getContact(HIGH)).toMatchObject({
      status: "accepted",
      direction: "outgoing",
      displayName: "user-e",
    });
    expect(high.contacts.contactState(LOW)).toEqual({ status: "accepted", direction: "incoming" });
    const again = await restart(relay, low);
    expect(again.contacts.acceptedContacts().map((c) => c.peerId)).toEqual([HIGH]);
  });

  it("requests crossing each other end accepted on both sides", async () => {
    const { low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    high.contacts.sendContactRequest(LOW);
    await flush(100);
    for (const c of [low, high]) expect(c.contacts.contactState(c === low ? HIGH : LOW)?.status).toBe("accepted");
    expect([...low.sink.texts("log"), ...high.sink.texts("log")].join("\n")).toContain(
      "auto-accepted simultaneous contact request",
    );
  });

  it("asking a peer whose request already arrived accepts it, its name kept", async () => {
    const { low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    await flush(100);
    high.contacts.sendContactRequest(LOW);
    await flush(100);
    expect(high.contacts.getContact(LOW)).toMatchObject({
      status: "accepted",
      direction: "incoming",
      displayName: "user-1",
    });
    expect(low.contacts.getContact(HIGH)).toMatchObject({
      status: "accepted",
      direction: "outgoing",
      displayName: "user-e",
    });
    expect(sentFrames(high, LOW, "contact-request")).toEqual([]);
  });

  it("a decline removes the request; a request from a contact is answered and changes nothing", async () => {
    const { low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    await flush(100);
    await high.contacts.respondToContactRequest(LOW, false);
    await flush(100);
    expect(low.contacts.getContact(HIGH)).toBeUndefined();
    expect(high.contacts.getContact(LOW)).toBeUndefined();

    await high.contacts.addContact(LOW, "user-1", "accepted", "incoming");
    low.session.sendTo(HIGH, wire({ type: "contact-request", displayName: "again" }));
    await flush(100);
    expect(high.contacts.getContact(LOW)).toMatchObject({ status: "accepted", displayName: "user-1" });
    expect(sentFrames(high, LOW, "contact-response").at(-1)).toMatchObject({ accepted: true });
  });

  it("an acceptance that answers no request creates no contact", async () => {
    const { low, high } = await pair();
    high.session.sendTo(LOW, wire({ type: "contact-response", accepted: true, displayName: "pushy" }));
    await flush(100);
    expect(low.contacts.getContact(HIGH)).toBeUndefined();
    // Nor does it skip the question when the request came from the other side.
    await low.contacts.addContact(HIGH, "user-e", "pending", "incoming");
    high.session.sendTo(LOW, wire({ type: "contact-response", accepted: true, displayName: "pushy" }));
    await flush(100);
    expect(low.contacts.contactState(HIGH)).toEqual({ status: "pending", direction: "incoming" });
  });

  it.each([
    ["empty", 0, false],
    ["50 characters", 50, true],
    ["51 characters", 51, false],
  ])("a request with a name of %s is %#", async (_what, length, kept) => {
    const { low, high } = await pair();
    high.session.sendTo(LOW, wire({ type: "contact-request", displayName: "n".repeat(length) }));
    await flush(100);
    expect(low.contacts.getContact(HIGH)?.displayName).toBe(kept ? "n".repeat(length) : undefined);
    if (!kept)
      expect(low.sink.texts("warn")).toContain(
        `[webrtc] rejected contact-request with empty displayName from ${HIGH.slice(0, 8)}`,
      );
  });

  it("an answer with an empty name is taken; one of 51 characters is refused", async () => {
    const { low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    await flush(100);
    high.session.sendTo(LOW, wire({ type: "contact-response", accepted: true, displayName: "n".repeat(51) }));
    await flush(100);
    expect(low.contacts.contactState(HIGH)?.status).toBe("pending");
    high.session.sendTo(LOW, wire({ type: "contact-response", accepted: true, displayName: "" }));
    await flush(100);
    expect(low.contacts.contactState(HIGH)?.status).toBe("accepted");
  });
});

describe("requests and answers across link opens", () => {
  it("a request made while the peer is away goes out when its link opens, once per run", async () => {
    const { relay, low, high } = await pair(false);
    low.contacts.sendContactRequest(HIGH);
    await high.session.start();
    await flush(200);
    expect(high.contacts.incomingRequests().map((c) => c.peerId)).toEqual([LOW]);
    expect(sentFrames(low, HIGH, "contact-request")).toHaveLength(1);
    // The peer reconnects in the same run: no second request.
    const back = await restart(relay, high);
    expect(sentFrames(low, HIGH, "contact-request")).toHaveLength(0);
    expect(back.contacts.incomingRequests().map((c) => c.peerId)).toEqual([LOW]);
  });

  it("an acceptance is repeated on every link open, so a requester that missed it catches up", async () => {
    const { relay, low, high } = await pair();
    low.contacts.sendContactRequest(HIGH);
    await flush(100);
    const away = low;
    away.session.teardown();
    await flush(100);
    await high.contacts.respondToContactRequest(LOW, true);
    const back = await restart(relay, away);
    expect(back.contacts.contactState(HIGH)).toEqual({ status: "accepted", direction: "outgoing" });
  });
});

describe("the name a request carries", () => {
  it.each([
    ["ada", "abc123", "ada"],
    [null, "abc123", "abc123"],
    ["   ", "abc123", "abc123"],
    ["x".repeat(80), "abc123", "x".repeat(50)],
  ])("display name %j, fingerprint %s → %s", (name, fingerprint, expected) => {
    expect(ownContactName(name, fingerprint)).toBe(expected);
  });
});
