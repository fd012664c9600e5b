import { describe, expect, it, vi } from "vitest";
import type { MessageAlerts } from "../alerts/alerts";
import type { ContactBook } from "../contacts/contact-book";
import { MemoryPreferenceStore } from "../core/preferences";
import type { GroupsModule } from "../groups/groups";
import type { ChatModule } from "../messaging/chat";
import { wire } from "../messaging/envelope";
import { messagingModules, type ConversationsModule } from "../compose/messaging";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import type { MailboxModule } from "../mailbox/mailbox";
import type { SessionContext } from "../transport/session-module";
import { sameName, TrustPref, type TrustModule } from "./trust";

useFakeNetwork();

type Client = ReturnType<typeof client>;

function client(
  relay: FakeRelay,
  peerId: string,
  core = new FakeCore(peerId),
  prefs = new MemoryPreferenceStore(),
  alerts?: MessageAlerts,
) {
  const c = fakeClient(relay, core, alerts && ((ctx) => messagingModules(ctx, { alerts })), { prefs });
  return {
    ...c,
    id: peerId,
    trust: c.session.feature<TrustModule>("trust")!,
    chat: c.session.feature<ChatModule>("chat")!,
    contacts: c.session.feature<ContactBook>("contacts")!,
    groups: c.session.feature<GroupsModule>("groups")!,
    cache: c.session.feature<ConversationsModule>("conversations")!.cache,
  };
}

async function network(ids: string[]) {
  const relay = new FakeRelay();
  const clients = new Map(ids.map((id) => [id, client(relay, id)]));
  for (const c of clients.values()) await c.session.start();
  await flush(200);
  return { relay, get: (id: string) => clients.get(id)! };
}

async function restart(relay: FakeRelay, old: Client, core = old.core): Promise<Client> {
  old.session.teardown();
  const again = client(relay, old.id, core, old.prefs);
  await again.session.start();
  await flush(200);
  return again;
}

const texts = (c: Client, peerId: string) =>
  c.cache.conversationMessages(c.id, peerId).map((m) => FakeCore.open(m.body));

describe("blocking", () => {
  it("a blocked peer that keeps offering gets no link, and what it sends is neither stored nor answered", async () => {
    const { relay, get } = await network([LOW, HIGH]);
    const low = get(LOW);
    const high = get(HIGH);
    expect(low.session.isLinkOpen(HIGH)).toBe(true);
    const heard: Array<[string, boolean]> = [];
    low.trust.onBlockedChange((peerId, blocked) => heard.push([peerId, blocked]));

    low.trust.block(HIGH, "user-e");
    await flush(200);
    expect(heard).toEqual([[HIGH, true]]);
    expect(low.trust.isBlocked(HIGH)).toBe(true);
    expect(low.session.connMgr.get(HIGH)).toBeUndefined();

    // HIGH sorts later, so it is the one that offers: its retries meet a closed door.
    await flush(30_000);
    expect(low.session.connMgr.get(HIGH)).toBeUndefined();
    await high.chat.sendChatMessage(LOW, "let me in");
    high.session.sendTo(LOW, wire({ type: "contact-request", displayName: "user-e" }));
    await flush(30_000);
    expect(texts(low, HIGH)).toEqual([]);
    expect(low.contacts.incomingRequests()).toEqual([]);

    // The block is kept with the data directory's preferences and holds after a restart.
    const again = await restart(relay, low);
    await flush(30_000);
    expect(again.trust.blockedPeers().map((b) => [b.peerId, b.name])).toEqual([[HIGH, "user-e"]]);
    expect(again.session.connMgr.get(HIGH)).toBeUndefined();

    again.trust.unblock(HIGH);
    await flush(60_000);
    expect(again.session.isLinkOpen(HIGH)).toBe(true);
    expect(JSON.parse(again.prefs.get(TrustPref.Blocked) ?? "null")).toEqual([]);
  });

  it("what a blocked peer left in the mailbox is dropped when collected, and its deposit token is withdrawn", async () => {
    const { get } = await network([LOW, HIGH]);
    const low = get(LOW);
    const withdrawn: unknown[] = [];
    const call = low.core.bridge.call.bind(low.core.bridge);
    low.core.bridge.call = (command: string, args?: object) => {
      if (command === "mailbox_withdraw_token") withdrawn.push(args);
      return call(command, args);
    };
    low.trust.block(HIGH, "user-e");
    await flush(1_000);
    expect(withdrawn).toEqual([{ peerId: HIGH }]);
    // The frame a collection hands on, as the mailbox does for an envelope it opened.
    const ctx = (low.session.feature<MailboxModule>("mailbox") as unknown as { ctx: SessionContext }).ctx;
    await ctx.dispatchFrame(HIGH, wire({ type: "contact-request", displayName: "user-e" }));
    await flush(1_000);
    expect(low.contacts.incomingRequests()).toEqual([]);
  });

  it("the own identity cannot be blocked", async () => {
    const { get } = await network([LOW]);
    get(LOW).trust.block(LOW);
    expect(get(LOW).trust.isBlocked(LOW)).toBe(false);
  });
});

describe("message requests", () => {
  it("a stranger's first message is a request until the user accepts it, writes back or makes it a contact", async () => {
    const cases: Array<[string, (low: Client) => Promise<void> | void]> = [
      ["accepted", (low) => low.trust.acceptRequest(HIGH)],
      ["answered", (low) => low.chat.sendChatMessage(HIGH, "who is this?")],
      ["made a contact", (low) => low.contacts.sendContactRequest(HIGH)],
    ];
    for (const [what, settle] of cases) {
      const { get } = await network([LOW, HIGH]);
      const low = get(LOW);
      expect(low.trust.messageRequests(), what).toEqual([]);
      await get(HIGH).chat.sendChatMessage(LOW, "hi, it's me");
      await flush(200);
      expect(low.trust.messageRequests(), what).toEqual([HIGH]);
      await settle(low);
      await flush(200);
      expect(low.trust.messageRequests(), what).toEqual([]);
      low.session.teardown();
      get(HIGH).session.teardown();
    }
  });

  it("a conversation the user wrote to is no request, also once the user's messages are deleted or after a restart", async () => {
    const { relay, get } = await network([LOW, HIGH]);
    const low = get(LOW);
    await low.chat.sendChatMessage(HIGH, "hello, a first message");
    await flush(200);
    await get(HIGH).chat.sendChatMessage(LOW, "hello back");
    await flush(200);
    const own = low.cache.conversationMessages(LOW, HIGH).find((m) => m.senderPeerId === LOW)!;
    low.chat.sendDeleteMessage(HIGH, own.id);
    await flush(200);
    expect(texts(low, HIGH)).toEqual(["hello back"]);
    expect(low.trust.messageRequests()).toEqual([]);
    const again = await restart(relay, low);
    expect(again.trust.messageRequests()).toEqual([]);
  });

  it("deleting a request removes its messages; the next message makes a new request", async () => {
    const { get } = await network([LOW, HIGH]);
    const low = get(LOW);
    await get(HIGH).chat.sendChatMessage(LOW, "first");
    await flush(200);
    low.trust.deleteRequest(HIGH);
    expect(low.trust.messageRequests()).toEqual([]);
    expect(texts(low, HIGH)).toEqual([]);
    await get(HIGH).chat.sendChatMessage(LOW, "second");
    await flush(200);
    expect(low.trust.messageRequests()).toEqual([HIGH]);
  });
});

describe("blocks across the devices of this identity", () => {
  /** A device of HIGH named `deviceId`; "a" sorts first, so it is the one that links to other peers. */
  async function device(
    relay: FakeRelay,
    deviceId: string,
    core = new FakeCore(HIGH),
    prefs = new MemoryPreferenceStore(),
  ) {
    prefs.set("tarnwick:device-id", deviceId);
    const c = client(relay, HIGH, core, prefs);
    await c.session.start();
    await flush(200);
    return c;
  }
  const blocked = (c: Client) => c.trust.blockedPeers().map((b) => b.peerId);

  it("a block on one device ends the peer's link on the device that holds it, so nothing it writes comes in by replication", async () => {
    const relay = new FakeRelay();
    const laptop = await device(relay, "a");
    const phone = await device(relay, "b");
    const peer = client(relay, LOW);
    await peer.session.start();
    await flush(1000);
    expect(laptop.session.isLinkOpen(LOW)).toBe(true);

    phone.trust.block(LOW, "user-1");
    await flush(200);
    expect(blocked(laptop)).toEqual([LOW]);
    expect(laptop.trust.blockedPeers()[0]?.name).toBe("user-1");
    expect(laptop.session.connMgr.get(LOW)).toBeUndefined();
    await peer.chat.sendChatMessage(HIGH, "still here");
    await flush(30_000);
    expect(texts(laptop, LOW)).toEqual([]);
    expect(texts(phone, LOW)).toEqual([]);

    phone.trust.unblock(LOW);
    await flush(60_000);
    expect(blocked(laptop)).toEqual([]);
    expect(laptop.session.isLinkOpen(LOW)).toBe(true);
  });

  it("a device that was away catches up when its link opens, and the newest decision per peer wins on both", async () => {
    const relay = new FakeRelay();
    const laptop = await device(relay, "a");
    // The phone runs on its own, out of reach of the laptop.
    const phonePrefs = new MemoryPreferenceStore();
    const phoneCore = new FakeCore(HIGH);
    const away = await device(new FakeRelay(), "b", phoneCore, phonePrefs);

    laptop.trust.block(LOW, "user-1"); // only the laptop: the phone takes it
    away.trust.block(THIRD, "user-7");
    await flush(1000);
    laptop.trust.block(THIRD, "user-7"); // later than the phone's block: still blocked
    away.trust.block("ab".repeat(32), "x");
    await flush(1000);
    laptop.trust.block("ab".repeat(32), "x");
    await flush(1000);
    away.trust.unblock("ab".repeat(32)); // the phone's unblock is the newest
    await flush(1000);
    away.session.teardown();

    const phone = await device(relay, "b", phoneCore, phonePrefs);
    await flush(2000);
    for (const [which, c] of [
      ["laptop", laptop],
      ["phone", phone],
    ] as const)
      expect(blocked(c).sort(), which).toEqual([LOW, THIRD].sort());
    expect(laptop.session.connMgr.get(LOW)).toBeUndefined();
  });

  it("only a device that proved the identity on its link is heard: anyone else's block list is refused", async () => {
    const { get } = await network([LOW, HIGH]);
    const frame = JSON.stringify({
      type: "block-list",
      decisions: [{ peerId: THIRD, blocked: true, at: 1, name: "" }],
      v: 1,
    });
    get(HIGH).session.sendTo(LOW, frame);
    await flush(200);
    expect(blocked(get(LOW))).toEqual([]);
  });
});

describe("alerts for message requests", () => {
  it("a stranger's messages raise no notification or sound while they are a request; once accepted they do", async () => {
    const relay = new FakeRelay();
    const alerts = { newMessage: vi.fn<MessageAlerts["newMessage"]>() };
    const low = client(relay, LOW, undefined, undefined, alerts);
    const high = client(relay, HIGH);
    await low.session.start();
    await high.session.start();
    await flush(200);

    await high.chat.sendChatMessage(LOW, "hi, it's me");
    await high.chat.sendChatMessage(LOW, "hello??");
    await flush(200);
    expect(low.trust.messageRequests()).toEqual([HIGH]);
    expect(texts(low, HIGH).sort()).toEqual(["hello??", "hi, it's me"]);
    expect(alerts.newMessage).not.toHaveBeenCalled();

    low.trust.acceptRequest(HIGH);
    await high.chat.sendChatMessage(LOW, "now you know me");
    await flush(200);
    expect(alerts.newMessage.mock.calls.map(([from, , , tag]) => [from, tag])).toEqual([[HIGH, HIGH]]);
  });
});

describe("names", () => {
  it.each([
    ["bob", "bob", true],
    ["bob", " Bob ", true],
    ["bob", "ｂｏｂ", true],
    ["bob", "bob  smith", false],
    ["bob smith", "bob  smith", true],
    ["", "", false],
    ["bob", "bo b", false],
  ])("%j and %j are the same name: %s", (a, b, same) => {
    expect(sameName(a, b)).toBe(same);
  });
});

describe("safety numbers", () => {
  it("a changed key is an event of the conversation and clears the verification, saying so", async () => {
    const { relay, get } = await network([LOW, HIGH]);
    const low = get(LOW);
    await low.trust.markVerified(HIGH);
    expect(low.trust.isVerified(HIGH)).toBe(true);

    // HIGH comes back with another key.
    await restart(relay, get(HIGH), new FakeCore(HIGH, "cd".repeat(32)));
    await flush(200);
    expect(low.trust.isVerified(HIGH)).toBe(false);
    expect(low.trust.eventsOf(HIGH).map((e) => [e.kind, e.text])).toEqual([
      ["safety-number-changed", "Your safety number with user-e changed"],
      ["verification-cleared", "You marked user-e as verified; that no longer holds"],
    ]);

    // Marking it verified acknowledges the change: the new key is pinned.
    await low.trust.markVerified(HIGH);
    expect(low.trust.isVerified(HIGH)).toBe(true);
    expect(low.core.knownKeys.get(HIGH)?.x25519Public).toBe("cd".repeat(32));
  });
});

describe("membership events", () => {
  it("every member's timeline says who was added and removed and that the key changed; the removed one is told", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const creator = get(HIGH);
    const g = await creator.groups.createGroup("friends", [LOW, THIRD]);
    await flush(200);
    expect(await creator.groups.removeGroupMember(g.id, THIRD)).toBe(true);
    await flush(200);

    const kinds = (c: Client) => c.trust.eventsOf(g.id).map((e) => e.text);
    expect(kinds(creator)).toEqual([
      "You created the group",
      "user-7 was removed from the group",
      "The group's key was changed",
    ]);
    expect(kinds(get(LOW))).toEqual([
      "user-e created the group",
      "user-7 was removed from the group",
      "The group's key was changed",
    ]);
    expect(kinds(get(THIRD))).toEqual(["user-e created the group", "You were removed from this group"]);
    expect(get(THIRD).groups.store.getGroup(g.id)?.members).not.toContain(THIRD);

    await get(LOW).groups.leaveGroup(g.id);
    await flush(200);
    expect(kinds(creator)).toContain("user-1 left the group");
  });
});

describe("devices of this identity", () => {
  it("a device not seen before is announced on the others, and remembered with first and last seen", async () => {
    const relay = new FakeRelay();
    const first = client(relay, LOW);
    await first.session.start();
    await flush(200);
    expect(first.trust.newDeviceNotices()).toEqual([]);

    const second = client(relay, LOW);
    await second.session.start();
    await flush(2000);
    // The first device hears of the second, which then proves the identity on its link; the
    // second finds the first there already.
    expect(first.trust.newDeviceNotices()).toMatchObject([{ proven: true }]);
    expect(second.trust.newDeviceNotices()).toEqual([]);
    const [seen] = first.trust.seenDevices();
    expect(seen?.firstSeen).toBeLessThanOrEqual(seen?.lastSeen ?? 0);
    expect(seen?.proven).toBe(true);

    first.trust.dismissDeviceNotice(seen?.deviceId ?? "");
    expect(first.trust.newDeviceNotices()).toEqual([]);
    // Coming back is no news.
    second.session.teardown();
    await flush(200);
    const back = client(relay, LOW, second.core, second.prefs);
    await back.session.start();
    await flush(2000);
    expect(first.trust.newDeviceNotices()).toEqual([]);
    expect(first.trust.seenDevices()).toHaveLength(1);
  });
});
