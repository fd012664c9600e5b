import { describe, expect, it } from "vitest";
import type { ChatModule } from "../messaging/chat";
import type { ConversationsModule } from "../messaging/messaging";
import { wire } from "../messaging/envelope";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { decodeStoredKey, encodeStoredKey } from "./group-store";
import type { GroupsModule } from "./groups";
import { at } from "../testing/at";

useFakeNetwork();

/** A fourth peer id, sorting between the others. */
const FOURTH = "a".repeat(64);
const p8 = (id: string) => `${id.slice(0, 8)}...`;

type Client = ReturnType<typeof client>;

function client(relay: FakeRelay, peerId: string, core = new FakeCore(peerId)) {
  const c = fakeClient(relay, core);
  const groups = c.session.feature<GroupsModule>("groups")!;
  const chat = c.session.feature<ChatModule>("chat")!;
  const cache = c.session.feature<ConversationsModule>("conversations")!.cache;
  return { ...c, groups, chat, cache, store: groups.store, id: peerId };
}

/** Clients started on one relay, linked to each other and with their keys proven. */
async function network(ids: string[], online = ids) {
  const relay = new FakeRelay();
  const clients = new Map(ids.map((id) => [id, client(relay, id)]));
  for (const id of online) await clients.get(id)!.session.start();
  await flush(200);
  return { relay, get: (id: string) => clients.get(id)!, clients };
}

async function restart(relay: FakeRelay, old: Client): Promise<Client> {
  old.session.teardown();
  const again = client(relay, old.id, old.core);
  await again.session.start();
  await flush(200);
  return again;
}

/** The texts of a group conversation as a member decrypts them. */
async function read(c: Client, groupId: string): Promise<string[]> {
  const out: string[] = [];
  for (const m of c.cache.groupMessages(groupId))
    out.push((await c.groups.decryptGroupMessage(groupId, m.body)) ?? "?");
  return out;
}

const members = (c: Client, groupId: string) => c.store.getGroup(groupId)?.members;

describe("creating a group", () => {
  it("lists each member once, creator first, and hands every online member the key encrypted for it", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const a = get(HIGH);
    const g = await a.groups.createGroup("  friends ", [LOW, THIRD, LOW]);
    await flush(100);
    expect(g).toMatchObject({ name: "friends", members: [HIGH, LOW, THIRD], creatorPeerId: HIGH });
    const key = a.store.getGroupKey(g.id)!;
    for (const id of [LOW, THIRD]) {
      expect(get(id).store.getGroup(g.id)).toMatchObject({ name: "friends", members: [HIGH, LOW, THIRD] });
      expect(get(id).store.getGroupKey(g.id)).toBe(key);
      const invites = (a.session.connMgr.get(id)!.dataChannel as unknown as { sent: string[] }).sent
        .map((t) => JSON.parse(t) as { type: string; groupKey?: string; encryptedGroupKey: string })
        .filter((f) => f.type === "group-invite");
      expect(invites[0]).toMatchObject({ keyGeneration: 1 });
      expect(at(invites, 0).groupKey).toBeUndefined();
      expect(FakeCore.open(at(invites, 0).encryptedGroupKey)).toBe(key);
    }
    // At rest the key exists only sealed.
    for (const id of [HIGH, LOW, THIRD]) {
      expect(JSON.stringify(get(id).core.stored)).not.toContain(key);
      expect(get(id).core.groupKeys.get(g.id)).toBeDefined();
    }
  });

  it.each([
    ["no name", "   ", [LOW]],
    ["no other member", "solo", [HIGH]],
    ["a malformed member id", "x", ["not-a-peer"]],
  ])("is refused with %s", async (_why, name, ids) => {
    const { get } = await network([LOW, HIGH]);
    await expect(get(HIGH).groups.createGroup(name, ids)).rejects.toThrow();
    expect(get(HIGH).store.listGroups()).toEqual([]);
  });

  it("reaches a member that was offline when its link opens, key included", async () => {
    const { get } = await network([LOW, HIGH, THIRD], [LOW, HIGH]);
    const g = await get(HIGH).groups.createGroup("later", [LOW, THIRD]);
    await flush(100);
    expect(get(THIRD).store.getGroup(g.id)).toBeUndefined();
    await get(THIRD).session.start();
    await flush(200);
    expect(members(get(THIRD), g.id)).toEqual([HIGH, LOW, THIRD]);
    expect(get(THIRD).store.getGroupKey(g.id)).toBe(get(HIGH).store.getGroupKey(g.id));
  });
});

describe("group messages", () => {
  it("from each member reach the other two, encrypted in every store, and show delivered", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("talk", [LOW, THIRD]);
    await flush(100);
    for (const [id, text] of [
      [HIGH, "from high"],
      [LOW, "from low"],
      [THIRD, "from third"],
    ] as const) {
      await get(id).groups.sendGroupMessage(g.id, text);
      await flush(100);
    }
    for (const id of [HIGH, LOW, THIRD]) {
      expect(await read(get(id), g.id)).toEqual(["from high", "from low", "from third"]);
      const stored = JSON.stringify(get(id).core.stored.filter((s) => s.command === "db_add_message"));
      expect(stored).not.toMatch(/from (high|low|third)/);
    }
    const own = at(get(HIGH).cache.groupMessages(g.id), 0);
    expect(get(HIGH).cache.deliveryStatusOf(own, HIGH)).toBe("delivered");
    expect(get(LOW).cache.unreadCounts().get(g.id)).toBe(2);
  });

  it("to a group without a key are held, never sent in plain text, and go out once the key arrives", async () => {
    const { get } = await network([LOW, HIGH]);
    get(HIGH).core.failing.add("generate_group_key");
    const g = await get(HIGH).groups.createGroup("keyless", [LOW]);
    await flush(100);
    expect(get(LOW).store.getGroup(g.id)).toBeDefined();
    await get(HIGH).groups.sendGroupMessage(g.id, "wait for it");
    expect(get(HIGH).groups.pendingTexts(g.id)).toEqual(["wait for it"]);
    expect(get(HIGH).cache.groupMessages(g.id)).toEqual([]);
    expect(get(HIGH).sink.texts("warn").join("\n")).toContain(`no key for group ${p8(g.id)} — message held`);
    // A member of a group without a key hands it one.
    await get(LOW).store.setGroupKey(g.id, "ab".repeat(32), 1);
    await get(LOW).groups.redistributeGroupKeys(HIGH);
    await flush(100);
    expect(get(HIGH).groups.pendingTexts(g.id)).toEqual([]);
    expect(await read(get(LOW), g.id)).toEqual(["wait for it"]);
  });
});

describe("membership", () => {
  it("removal by the creator rotates the key; the removed member gets neither the key nor what follows", async () => {
    const { relay, get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    await get(THIRD).groups.sendGroupMessage(g.id, "before the removal");
    await flush(100);
    const oldKey = get(HIGH).store.getGroupKey(g.id);
    expect(await get(HIGH).groups.removeGroupMember(g.id, THIRD)).toBe(true);
    await flush(100);
    const newKey = get(HIGH).store.getGroupKey(g.id);
    expect(newKey).not.toBe(oldKey);
    expect(get(HIGH).store.getKeyEntry(g.id)?.generation).toBe(2);
    expect(get(LOW).store.getKeyEntry(g.id)).toEqual({ key: newKey, generation: 2, previous: [oldKey] });
    expect(members(get(LOW), g.id)).toEqual([HIGH, LOW]);
    expect(get(THIRD).store.getGroupKey(g.id)).toBe(oldKey);
    await get(LOW).groups.sendGroupMessage(g.id, "after the removal");
    await flush(100);
    expect(await read(get(HIGH), g.id)).toEqual(["before the removal", "after the removal"]);
    expect(
      get(THIRD)
        .cache.groupMessages(g.id)
        .map((m) => m.senderPeerId),
    ).toEqual([THIRD]);
    // The key before the rotation is kept with the new one: older messages stay readable after a restart.
    const low = await restart(relay, get(LOW));
    expect(low.store.getKeyEntry(g.id)).toEqual({ key: newKey, generation: 2, previous: [oldKey] });
    expect(await low.groups.decryptGroupMessage(g.id, at(get(HIGH).cache.groupMessages(g.id), 0).body)).toBe(
      "before the removal",
    );
  });

  it("a key handed on by a member comes with its member list, so a member removed meanwhile never gets it", async () => {
    const { relay, get } = await network([LOW, HIGH, THIRD, FOURTH]);
    get(HIGH).core.failing.add("generate_group_key");
    const g = await get(HIGH).groups.createGroup("four", [LOW, THIRD, FOURTH]);
    await flush(100);
    get(HIGH).core.failing.clear();
    const low = get(LOW);
    low.session.teardown();
    await flush(100);
    // The removal's new key is the group's first; the creator is gone before LOW is back.
    await get(HIGH).groups.removeGroupMember(g.id, THIRD);
    await flush(100);
    get(HIGH).session.teardown();
    await flush(100);
    const back = await restart(relay, low);
    expect(back.store.getGroupKey(g.id)).toBe(get(FOURTH).store.getGroupKey(g.id));
    expect(members(back, g.id)).toEqual([HIGH, LOW, FOURTH]);
    expect(get(THIRD).store.getGroupKey(g.id)).toBeUndefined();
  });

  it("a member that is not the creator cannot remove anyone", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    expect(get(LOW).groups.canRemoveMembers(g.id)).toBe(false);
    expect(await get(LOW).groups.removeGroupMember(g.id, THIRD)).toBe(false);
    expect(members(get(LOW), g.id)).toEqual([HIGH, LOW, THIRD]);
  });

  it("a removal reaches a member that was offline through the creator's record, and it never re-keys the removed one", async () => {
    const { relay, get } = await network([LOW, HIGH, THIRD, FOURTH]);
    const g = await get(HIGH).groups.createGroup("four", [LOW, THIRD, FOURTH]);
    await flush(100);
    const oldKey = get(HIGH).store.getGroupKey(g.id);
    const low = get(LOW);
    low.session.teardown();
    await flush(100);
    await get(HIGH).groups.removeGroupMember(g.id, THIRD);
    await flush(100);
    const newKey = get(HIGH).store.getGroupKey(g.id);
    const back = await restart(relay, low);
    expect(members(back, g.id)).toEqual([HIGH, LOW, FOURTH]);
    expect(back.store.getGroupKey(g.id)).toBe(newKey);
    const invitesTo = (id: string) =>
      (back.session.connMgr.get(id)!.dataChannel as unknown as { sent: string[] }).sent
        .map((t) => JSON.parse(t) as { type: string; groupKey?: string; encryptedGroupKey: string })
        .filter((f) => f.type === "group-invite");
    // Before LOW heard from the creator it may have re-sent THIRD the key THIRD had; never the new one.
    expect(
      invitesTo(THIRD)
        .map((f) => FakeCore.open(f.encryptedGroupKey))
        .filter((k) => k !== oldKey),
    ).toEqual([]);
    const third = await restart(relay, get(THIRD));
    expect(invitesTo(THIRD)).toEqual([]);
    // THIRD still believes it is a member; what it writes is dropped and its key is not taken.
    await third.groups.sendGroupMessage(g.id, "still here?");
    await flush(100);
    expect(back.cache.groupMessages(g.id)).toEqual([]);
    expect(back.store.getGroupKey(g.id)).toBe(newKey);
  });

  it("a leave removes only the one who left; its group stays gone after a restart and invitations do not bring it back", async () => {
    const { relay, get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    // THIRD is away while LOW leaves, and still lists LOW afterwards.
    const third = get(THIRD);
    third.session.teardown();
    await flush(100);
    await get(LOW).groups.leaveGroup(g.id);
    await flush(100);
    expect(members(get(HIGH), g.id)).toEqual([HIGH, THIRD]);
    expect(get(LOW).store.getGroup(g.id)).toBeUndefined();
    const low = await restart(relay, get(LOW));
    expect(low.store.listGroups()).toEqual([]);
    expect(low.store.getGroupKey(g.id)).toBeUndefined();
    const back = await restart(relay, third);
    expect(low.store.listGroups()).toEqual([]);
    // THIRD learns of the leave from LOW's answer to its invitation.
    expect(members(back, g.id)).toEqual([HIGH, THIRD]);
  });

  it("chat, edits and deletions from a former member are dropped", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    await get(THIRD).groups.sendGroupMessage(g.id, "before");
    await flush(100);
    const before = at(get(LOW).cache.groupMessages(g.id), 0);
    await get(HIGH).groups.removeGroupMember(g.id, THIRD);
    await flush(100);
    const third = get(THIRD);
    const forged = third.cache.createMessage(THIRD, "t", g.id, "00", true);
    third.session.sendTo(LOW, wire({ type: "chat", message: forged }));
    third.session.sendTo(LOW, wire({ type: "message-edit", messageId: before.id, newBody: "11", encrypted: true }));
    third.session.sendTo(LOW, wire({ type: "message-deleted", messageIds: [before.id] }));
    await flush(100);
    expect(
      get(LOW)
        .cache.groupMessages(g.id)
        .map((m) => [m.id, m.body]),
    ).toEqual([[before.id, before.body]]);
  });
});

describe("what a member sends is checked before it changes anything", () => {
  const key63 = "c".repeat(63);
  const otherKey = "d".repeat(64);
  type Frame = (groupId: string, members: string[]) => object;
  // [what, sender, frame]: each leaves LOW's record and key as they were.
  const cases: Array<[string, string, Frame]> = [
    [
      "a removal by a member who is not the creator",
      THIRD,
      (id) => ({ type: "group-member-removed", groupId: id, removedPeerId: HIGH }),
    ],
    [
      "an invitation with 257 members",
      HIGH,
      (id) => ({
        type: "group-invite",
        group: { id, name: "big", members: Array.from({ length: 257 }, (_, i) => i.toString(16).padStart(64, "0")) },
        groupKey: otherKey,
      }),
    ],
    [
      "a key that is not 64 hex digits",
      HIGH,
      (id, m) => ({
        type: "group-invite",
        group: { id, name: "trio", members: m, creatorPeerId: HIGH },
        groupKey: key63,
        keyGeneration: 9,
      }),
    ],
    [
      "a key change by a member who is not the creator",
      THIRD,
      (id, m) => ({
        type: "group-invite",
        group: { id, name: "trio", members: m, creatorPeerId: HIGH },
        groupKey: otherKey,
        keyGeneration: 9,
      }),
    ],
    [
      "an older key from the creator",
      HIGH,
      (id, m) => ({
        type: "group-invite",
        group: { id, name: "trio", members: m, creatorPeerId: HIGH },
        groupKey: otherKey,
        keyGeneration: 0,
      }),
    ],
    [
      "a key without a generation from the creator",
      HIGH,
      (id, m) => ({
        type: "group-invite",
        group: { id, name: "trio", members: m, creatorPeerId: HIGH },
        groupKey: otherKey,
      }),
    ],
    [
      "a list without a member, sent by a member who is not the creator",
      THIRD,
      (id) => ({ type: "group-invite", group: { id, name: "trio", members: [HIGH, THIRD], creatorPeerId: HIGH } }),
    ],
  ];

  it.each(cases)("%s", async (_what, sender, frame) => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    const low = get(LOW);
    const before = { group: low.store.getGroup(g.id), key: low.store.getKeyEntry(g.id) };
    get(sender).session.sendTo(LOW, wire(frame(g.id, [HIGH, LOW, THIRD]) as { type: string }));
    await flush(100);
    expect({ group: low.store.getGroup(g.id), key: low.store.getKeyEntry(g.id) }).toEqual(before);
  });

  it("a leave from a peer who is not a member changes nothing", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("pair", [LOW]);
    await flush(100);
    get(THIRD).session.sendTo(LOW, wire({ type: "group-leave", groupId: g.id }));
    await flush(100);
    expect(members(get(LOW), g.id)).toEqual([HIGH, LOW]);
  });

  it("logs the malformed key and the oversized invitation as refused", async () => {
    const { get } = await network([LOW, HIGH]);
    const g = await get(HIGH).groups.createGroup("pair", [LOW]);
    await flush(100);
    const low = get(LOW);
    get(HIGH).session.sendTo(
      LOW,
      wire({ type: "group-invite", group: { id: g.id, name: "pair", members: [HIGH, LOW] }, groupKey: key63 }),
    );
    get(HIGH).session.sendTo(
      LOW,
      wire({ type: "group-invite", group: { id: "x", name: "x", members: Array(257).fill(LOW) } }),
    );
    await flush(100);
    expect(low.sink.texts("warn")).toEqual(
      expect.arrayContaining([
        `[crypto] rejected invalid group key format from ${p8(HIGH)}`,
        `[webrtc] rejected invalid group invite from ${HIGH.slice(0, 8)}`,
      ]),
    );
    expect(low.metrics.get("webrtc.rejected")).toBe(2);
  });
});

describe("keys at rest", () => {
  it("a key stored bare before at-rest encryption loads and is stored sealed; a bad row does not stop the others", async () => {
    const core = new FakeCore(LOW);
    const bare = "ef".repeat(32);
    for (const id of ["g1", "g2", "g3"])
      core.groups.set(id, { id, name: id, members: [LOW, HIGH], creatorPeerId: HIGH, createdAt: 1 });
    core.groupKeys.set("g1", "not a key at all");
    core.groupKeys.set("g2", bare);
    core.groupKeys.set("g3", "ABCD");
    const low = client(new FakeRelay(), LOW, core);
    await low.store.loadGroups();
    expect(low.store.listGroups().map((g) => g.id)).toEqual(["g1", "g2", "g3"]);
    expect(low.store.getKeyEntry("g2")).toEqual({ key: bare, generation: 0 });
    expect(low.store.getGroupKey("g1")).toBeUndefined();
    expect(core.groupKeys.get("g2")).not.toBe(bare);
    const reloaded = client(new FakeRelay(), LOW, core);
    await reloaded.store.loadGroups();
    expect(reloaded.store.getKeyEntry("g2")).toEqual({ key: bare, generation: 0 });
  });

  it.each([
    [{ key: "ab".repeat(32), generation: 0 }],
    [{ key: "01".repeat(32), generation: 7 }],
    [{ key: "ff".repeat(32), generation: Number.MAX_SAFE_INTEGER }],
    [{ key: "12".repeat(32), generation: 3, previous: ["34".repeat(32), "56".repeat(32)] }],
  ])("key and generation survive the stored form: %j", (entry) => {
    expect(decodeStoredKey(encodeStoredKey(entry))).toEqual(entry);
  });

  it.each(["", "ab".repeat(31), "zz".repeat(40), "ab".repeat(33)])(
    "a stored text of the wrong form (%s) is no key",
    (text) => {
      expect(decodeStoredKey(text)).toBeNull();
    },
  );
});
