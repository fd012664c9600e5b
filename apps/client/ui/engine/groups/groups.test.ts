import { describe, expect, it } from "vitest";
import type { ChatModule } from "../messaging/chat";
import type { ConversationsModule } from "../compose/messaging";
import { CipherKind, groupKeyWrapId } from "../messaging/cipher-context";
import { wire } from "../messaging/envelope";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { decodeStoredKey, encodeStoredKey } from "./group-store";
import { groupStateText, joinSignedBody, splitSignedBody } from "./group-signatures";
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
  for (const m of c.cache.groupMessages(groupId)) out.push((await c.groups.decryptGroupMessage(m)) ?? "?");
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

  it("to a group without a key are kept sealed in the store across a restart, and go out once, in order, when the key arrives", async () => {
    const { relay, get } = await network([LOW, HIGH]);
    get(HIGH).core.failing.add("generate_group_key");
    const g = await get(HIGH).groups.createGroup("keyless", [LOW]);
    await flush(100);
    await get(HIGH).groups.sendGroupMessage(g.id, "one");
    await get(HIGH).groups.sendGroupMessage(g.id, "two");
    expect(get(HIGH).core.waiting.map((w) => w.target)).toEqual([`group:${g.id}`, `group:${g.id}`]);
    const high = await restart(relay, get(HIGH));
    expect(high.groups.pendingTexts(g.id)).toEqual(["one", "two"]);
    await get(LOW).store.setGroupKey(g.id, "ab".repeat(32), 1);
    await get(LOW).groups.redistributeGroupKeys(HIGH);
    await flush(100);
    expect(high.groups.pendingTexts(g.id)).toEqual([]);
    expect((await read(get(LOW), g.id)).sort()).toEqual(["one", "two"]);
    expect(high.core.waiting).toEqual([]);
    const again = await restart(relay, high);
    expect(again.groups.pendingTexts(g.id)).toEqual([]);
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
    expect(await low.groups.decryptGroupMessage(at(get(HIGH).cache.groupMessages(g.id), 0))).toBe("before the removal");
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

  it("an invitation still being checked when the member leaves does not bring the group back, then or after a restart", async () => {
    const { relay, get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    // THIRD hands LOW the state LOW already holds, and LOW leaves while it checks the creator's signature.
    const invite = await get(THIRD).groups.buildGroupInvite(LOW, get(THIRD).store.getGroup(g.id)!);
    const low = get(LOW);
    const checking = low.groups.receiveGroupInvite(THIRD, JSON.parse(wire(invite as { type: string })) as never);
    await low.groups.leaveGroup(g.id);
    await checking;
    await flush(100);
    expect(low.store.listGroups()).toEqual([]);
    expect(low.store.getGroupKey(g.id)).toBeUndefined();
    const back = await restart(relay, low);
    expect(back.store.listGroups()).toEqual([]);
    expect(back.store.hasLeft(g.id)).toBe(true);
    expect(back.store.getGroupKey(g.id)).toBeUndefined();
  });

  // The program stops during the leave: the named write and every later one are lost.
  it.each([
    ["the first member's removal", ["db_remove_group_member", "db_save_group_key"], true],
    ["the key's removal", ["db_save_group_key"], false],
    ["a re-creation of the record", ["db_create_group", "db_save_group_key"], false],
  ])(
    "a leave whose writes stop at %s is not undone after a restart by a member who missed it",
    async (_at, lost, kept) => {
      const { relay, get } = await network([LOW, HIGH, THIRD]);
      const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
      await flush(100);
      const third = get(THIRD);
      third.session.teardown();
      await flush(100);
      const low = get(LOW);
      for (const command of lost) low.core.failing.add(command);
      await low.groups.leaveGroup(g.id);
      await flush(100);
      low.core.failing.clear();
      const back = await restart(relay, low);
      // THIRD still lists LOW, and hands it the state from before the leave.
      await restart(relay, third);
      await flush(200);
      if (kept) {
        // Nothing of the leave was stored: the group is as it was, and LOW can leave again.
        expect(back.store.getGroup(g.id)?.members).toContain(LOW);
      } else {
        expect(back.store.getGroup(g.id)).toBeUndefined();
        expect(back.store.hasLeft(g.id)).toBe(true);
        expect(back.store.getGroupKey(g.id)).toBeUndefined();
      }
    },
  );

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
  /** An invitation to the creator HIGH's group "trio" with `members`, and `fields` (a key, its generation). */
  const trioInvite = (id: string, members: string[], fields: object) => ({
    type: "group-invite",
    group: { id, name: "trio", members, creatorPeerId: HIGH },
    ...fields,
  });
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
    ["a key that is not 64 hex digits", HIGH, (id, m) => trioInvite(id, m, { groupKey: key63, keyGeneration: 9 })],
    [
      "a key change by a member who is not the creator",
      THIRD,
      (id, m) => trioInvite(id, m, { groupKey: otherKey, keyGeneration: 9 }),
    ],
    ["an older key from the creator", HIGH, (id, m) => trioInvite(id, m, { groupKey: otherKey, keyGeneration: 0 })],
    ["a key without a generation from the creator", HIGH, (id, m) => trioInvite(id, m, { groupKey: otherKey })],
    [
      "a list without a member, sent by a member who is not the creator",
      THIRD,
      (id) => trioInvite(id, [HIGH, THIRD], {}),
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
    // Keys come only encrypted for the receiver; what opens must still be a key.
    const sealed = await get(HIGH).core.bridge.call("encrypt_for_peer", {
      remotePeerId: LOW,
      plaintext: key63,
      messageId: groupKeyWrapId(g.id, 0),
      kind: CipherKind.GroupKey,
    });
    get(HIGH).session.sendTo(
      LOW,
      wire({
        type: "group-invite",
        group: { id: g.id, name: "pair", members: [HIGH, LOW] },
        encryptedGroupKey: sealed,
        keyGeneration: 0,
      }),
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

describe("a group message is bound to its author", () => {
  async function trio() {
    const net = await network([LOW, HIGH, THIRD]);
    const g = await net.get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    await net.get(HIGH).groups.sendGroupMessage(g.id, "from high");
    await flush(100);
    const genuine = at(net.get(LOW).cache.groupMessages(g.id), 0);
    return { ...net, g, genuine };
  }
  const bodyOf = (body: string) => splitSignedBody(body).ciphertext;

  it("carries its author's signature, which every member checks before storing it", async () => {
    const { get, g, genuine } = await trio();
    expect(splitSignedBody(genuine.body)).toMatchObject({ malformed: false });
    expect(splitSignedBody(genuine.body).signature).toMatch(/^[0-9a-f]{128}$/);
    expect(get(THIRD).cache.getMessage(genuine.id)?.body).toBe(genuine.body);
    expect(await get(LOW).groups.readGroupMessage(genuine)).toBe("from high");
    await get(HIGH).groups.sendGroupEditMessage(g.id, genuine.id, "edited by high");
    await flush(100);
    expect(await get(LOW).groups.readGroupMessage(get(LOW).cache.getMessage(genuine.id)!)).toBe("edited by high");
  });

  type Forge = (third: Client, groupId: string, genuine: { id: string; body: string; timestamp: number }) => object;
  const live: Array<[string, Forge]> = [
    [
      "a message without a signature",
      (t, id) => ({ type: "chat", message: t.cache.createMessage(THIRD, "t", id, "v1:00", true) }),
    ],
    [
      "a message carrying another member's signature from another message",
      (t, id, genuine) => ({
        type: "chat",
        message: { ...t.cache.createMessage(THIRD, "t", id, "00", true), body: genuine.body },
      }),
    ],
    [
      "a message whose signature is not 128 hex digits",
      (t, id) => ({ type: "chat", message: t.cache.createMessage(THIRD, "t", id, "v1:00.zz", true) }),
    ],
  ];
  it.each(live)("%s from a member is refused", async (_what, forge) => {
    const { get, g, genuine } = await trio();
    const low = get(LOW);
    const frame = forge(get(THIRD), g.id, genuine) as { type: string; message: { id: string } };
    get(THIRD).session.sendTo(LOW, wire(frame));
    await flush(100);
    expect(low.cache.getMessage(frame.message.id)).toBeUndefined();
    expect(low.sink.texts("warn").join("\n")).toContain("not signed by its sender");
  });

  it("an edit whose new body is not signed by the author is refused", async () => {
    const { get, g } = await trio();
    await get(THIRD).groups.sendGroupMessage(g.id, "from third");
    await flush(100);
    const mine = get(LOW)
      .cache.groupMessages(g.id)
      .find((m) => m.senderPeerId === THIRD)!;
    const other = get(LOW)
      .cache.groupMessages(g.id)
      .find((m) => m.senderPeerId === HIGH)!;
    // The new body of another of its own messages, and a bare ciphertext.
    for (const newBody of [other.body, bodyOf(mine.body)]) {
      get(THIRD).session.sendTo(LOW, wire({ type: "message-edit", messageId: mine.id, newBody, encrypted: true }));
      await flush(100);
      expect(get(LOW).cache.getMessage(mine.id)?.body).toBe(mine.body);
    }
  });

  it("a stored message whose signature is not its sender's is not shown; one from before signatures is", async () => {
    const { get, g, genuine } = await trio();
    const low = get(LOW);
    // As the user's other devices could hand it over: THIRD's words, signed by THIRD, named as HIGH's.
    await get(THIRD).groups.sendGroupMessage(g.id, "from third");
    await flush(100);
    const third = low.cache.groupMessages(g.id).find((m) => m.senderPeerId === THIRD)!;
    const planted = { ...third, senderPeerId: HIGH };
    await expect(low.groups.readGroupMessage(planted)).rejects.toThrow("not signed by its sender");
    const moved = { ...genuine, timestamp: genuine.timestamp + 1 };
    await expect(low.groups.readGroupMessage(moved)).rejects.toThrow("not signed by its sender");
    // The ciphertext is bound to its id: the same message as it was stored before signatures.
    const old = { ...genuine, body: bodyOf(genuine.body) };
    expect(await low.groups.readGroupMessage(old)).toBe("from high");
    expect(joinSignedBody(bodyOf(genuine.body), splitSignedBody(genuine.body).signature!)).toBe(genuine.body);
  });
});

describe("only the creator's signed state changes who is in a group and which key counts", () => {
  const invitesTo = (from: Client, id: string) =>
    (from.session.connMgr.get(id)!.dataChannel as unknown as { sent: string[] }).sent
      .map((t) => JSON.parse(t) as { type: string; [field: string]: unknown })
      .filter((f) => f.type === "group-invite");

  it("the creator signs the state it hands out: id, name, creator, members and generation", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    const invite = at(invitesTo(get(HIGH), LOW), 0);
    expect(invite).toMatchObject({ stateGeneration: 1, group: { creatorPeerId: HIGH, members: [HIGH, LOW, THIRD] } });
    expect(invite.stateSignature).toMatch(/^[0-9a-f]{128}$/);
    expect(get(LOW).store.getGroup(g.id)).toMatchObject({ stateGeneration: 1, stateSignature: invite.stateSignature });
    // Kept in the store, so that it survives a restart and members can pass it on.
    expect(get(LOW).core.groups.get(g.id)).toMatchObject({ stateSignature: invite.stateSignature });
  });

  it.each([
    ["without any signature", (_f: Record<string, unknown>) => ({})],
    ["signed by the sender instead of the creator it names", (_f: Record<string, unknown>) => ({ by: THIRD })],
    ["with the creator's signature over other members", (f: Record<string, unknown>) => ({ copyFrom: f })],
  ])("an invitation to a new group naming another peer as creator, %s, makes no group", async (_what, how) => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const third = get(THIRD);
    const id = third.cache.createMessage(THIRD, "", THIRD, "").id;
    const group = { id, name: "takeover", members: [HIGH, LOW, THIRD], creatorPeerId: HIGH };
    const state = { ...group, generation: 1 };
    const frame: Record<string, unknown> = { type: "group-invite", group, stateGeneration: 1 };
    const way = how(frame) as { by?: string; copyFrom?: unknown };
    if (way.by) {
      frame.stateSignature = await third.core.bridge.call("sign_group_state", {
        messageHex: groupStateText(state),
      });
    } else if (way.copyFrom) {
      frame.stateSignature = await get(HIGH).core.bridge.call("sign_group_state", {
        messageHex: groupStateText({ ...state, members: [HIGH, LOW] }),
      });
    }
    third.session.sendTo(LOW, wire(frame as { type: string }));
    await flush(100);
    expect(get(LOW).store.getGroup(id)).toBeUndefined();
    expect(get(LOW).metrics.get("webrtc.rejected")).toBe(1);
  });

  it("a member's key never outranks the creator's, whatever generation the member claims", async () => {
    const { get } = await network([LOW, HIGH, THIRD]);
    get(HIGH).core.failing.add("generate_group_key");
    const g = await get(HIGH).groups.createGroup("trio", [LOW, THIRD]);
    await flush(100);
    get(HIGH).core.failing.clear();
    // THIRD hands LOW a key of its own making, claiming the highest generation there is.
    const third = get(THIRD);
    await third.store.setGroupKey(g.id, "ab".repeat(32), Number.MAX_SAFE_INTEGER);
    const invite = await third.groups.buildGroupInvite(LOW, third.store.getGroup(g.id)!);
    expect(invite).toMatchObject({ keyGeneration: Number.MAX_SAFE_INTEGER });
    third.session.sendTo(LOW, wire(invite as { type: string }));
    await flush(100);
    expect(get(LOW).store.getKeyEntry(g.id)).toEqual({ key: "ab".repeat(32), generation: 0 });
    // The creator removes THIRD: its new key replaces the one THIRD holds.
    await get(HIGH).groups.removeGroupMember(g.id, THIRD);
    await flush(100);
    const fresh = get(HIGH).store.getGroupKey(g.id);
    expect(get(LOW).store.getGroupKey(g.id)).toBe(fresh);
    expect(members(get(LOW), g.id)).toEqual([HIGH, LOW]);
  });

  it("the creator signs a group from before signed states when it next hands it out", async () => {
    const relay = new FakeRelay();
    const highCore = new FakeCore(HIGH);
    const id = "01J0000000000000000000000G";
    highCore.groups.set(id, { id, name: "old", members: [HIGH, LOW], creatorPeerId: HIGH, createdAt: 1 });
    const high = client(relay, HIGH, highCore);
    const low = client(relay, LOW);
    await high.session.start();
    await low.session.start();
    await flush(200);
    expect(low.store.getGroup(id)).toMatchObject({ members: [HIGH, LOW], creatorPeerId: HIGH, stateGeneration: 1 });
    expect(highCore.groups.get(id)?.stateSignature).toBe(low.store.getGroup(id)?.stateSignature);
  });

  it("a key sent in plain text is not taken, even from the creator", async () => {
    const { get } = await network([LOW, HIGH]);
    get(HIGH).core.failing.add("generate_group_key");
    const g = await get(HIGH).groups.createGroup("pair", [LOW]);
    await flush(100);
    const invite = at(invitesTo(get(HIGH), LOW), 0);
    get(HIGH).session.sendTo(LOW, wire({ ...invite, groupKey: "cd".repeat(32), keyGeneration: 1 }));
    await flush(100);
    expect(get(LOW).store.getGroupKey(g.id)).toBeUndefined();
  });

  it("a newer state signed by the creator, passed on by a member, removes a member; one signed by a member does not", async () => {
    const { get } = await network([LOW, HIGH, THIRD, FOURTH]);
    const g = await get(HIGH).groups.createGroup("four", [LOW, THIRD, FOURTH]);
    await flush(100);
    const low = get(LOW);
    // THIRD re-signs the state without FOURTH, under its own key and naming HIGH as creator.
    const forged = { id: g.id, name: "four", creatorPeerId: HIGH, members: [HIGH, LOW, THIRD], generation: 9 };
    const signature = await get(THIRD).core.bridge.call("sign_group_state", { messageHex: groupStateText(forged) });
    const { generation: _, ...group } = forged;
    get(THIRD).session.sendTo(
      LOW,
      wire({ type: "group-invite", group, stateGeneration: 9, stateSignature: signature }),
    );
    await flush(100);
    expect(members(low, g.id)).toEqual([HIGH, LOW, THIRD, FOURTH]);
    // The creator's own newer state, handed on by FOURTH while the creator is away from LOW.
    const real = { ...forged, members: [HIGH, LOW, FOURTH], generation: 2 };
    const creatorSig = await get(HIGH).core.bridge.call("sign_group_state", { messageHex: groupStateText(real) });
    const { generation: __, ...realGroup } = real;
    get(FOURTH).session.sendTo(
      LOW,
      wire({ type: "group-invite", group: realGroup, stateGeneration: 2, stateSignature: creatorSig }),
    );
    await flush(100);
    expect(members(low, g.id)).toEqual([HIGH, LOW, FOURTH]);
    expect(low.store.getGroup(g.id)?.stateGeneration).toBe(2);
  });
});

describe("a group id is a ULID and nothing else", () => {
  it.each([
    ["the sender's own PeerId", HIGH],
    ["the receiver's PeerId", LOW],
    ["a third peer's PeerId", THIRD],
    ["a ULID in lower case", "01arz3ndektsv4rrffq69g5fav"],
  ])("an invitation whose id is %s makes no group, and direct messages stay direct", async (_what, id) => {
    const { get } = await network([LOW, HIGH, THIRD]);
    const low = get(LOW);
    get(HIGH).session.sendTo(
      LOW,
      wire({ type: "group-invite", group: { id, name: "dm", members: [HIGH, LOW, THIRD] } }),
    );
    await flush(100);
    expect(low.store.getGroup(id)).toBeUndefined();
    expect(low.core.stored.filter((s) => s.command === "db_create_group")).toEqual([]);
    expect(low.metrics.get("webrtc.rejected")).toBe(1);
    await get(HIGH).chat.sendChatMessage(LOW, "just us");
    await flush(100);
    expect(low.cache.conversationMessages(LOW, HIGH)).toHaveLength(1);
    expect(low.cache.groupMessages(id)).toEqual([]);
  });

  it("a stored group whose id is not a ULID is not loaded as a group", async () => {
    const core = new FakeCore(LOW);
    core.groups.set(HIGH, { id: HIGH, name: "planted", members: [LOW, HIGH], creatorPeerId: HIGH, createdAt: 1 });
    const low = client(new FakeRelay(), LOW, core);
    await low.store.loadGroups();
    expect(low.store.isGroup(HIGH)).toBe(false);
    expect(low.sink.texts("warn").join("\n")).toContain("not a group id");
  });
});

describe("keys at rest", () => {
  const [G1, G2, G3] = ["01J0000000000000000000000G", "01J0000000000000000000001G", "01J0000000000000000000002G"];
  it("a key stored bare before at-rest encryption loads and is stored sealed; a bad row does not stop the others", async () => {
    const core = new FakeCore(LOW);
    const bare = "ef".repeat(32);
    for (const id of [G1, G2, G3])
      core.groups.set(id, { id, name: id, members: [LOW, HIGH], creatorPeerId: HIGH, createdAt: 1 });
    core.groupKeys.set(G1, "not a key at all");
    core.groupKeys.set(G2, bare);
    core.groupKeys.set(G3, "ABCD");
    const low = client(new FakeRelay(), LOW, core);
    await low.store.loadGroups();
    expect(low.store.listGroups().map((g) => g.id)).toEqual([G1, G2, G3]);
    expect(low.store.getKeyEntry(G2)).toEqual({ key: bare, generation: 0 });
    expect(low.store.getGroupKey(G1)).toBeUndefined();
    expect(core.groupKeys.get(G2)).not.toBe(bare);
    const reloaded = client(new FakeRelay(), LOW, core);
    await reloaded.store.loadGroups();
    expect(reloaded.store.getKeyEntry(G2)).toEqual({ key: bare, generation: 0 });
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
