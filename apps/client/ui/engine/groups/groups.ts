import { short8 } from "../core/format";
import { CipherKind, groupDecryptArgs, groupEncryptArgs, groupKeyWrapId } from "../messaging/cipher-context";
import type { Logger } from "../core/logger";
import type { ChatMessage, ConversationCache } from "../messaging/conversation-cache";
import { MessageType } from "../messaging/conversation-cache";
import { MAX_BODY_LENGTH, MAX_GROUP_MEMBERS, wire, type PeerMessage } from "../messaging/envelope";
import type { KeyPinning } from "../messaging/key-pinning";
import { isHex64, isInteger } from "../messaging/validators";
import type { PeerLink } from "../transport/peer-link";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { GroupCommand, MAX_GENERATION, type GroupRecord, type GroupStore } from "./group-store";

/** Texts written to one group while it has no key, kept in memory until it gets one. */
const MAX_PENDING_PER_GROUP = 100;

export const GroupCryptoCommand = {
  EncryptForPeer: "encrypt_for_peer",
  DecryptFromPeer: "decrypt_from_peer",
  EncryptGroupMessage: "encrypt_group_message",
  DecryptGroupMessage: "decrypt_group_message",
} as const;

export class GroupError extends Error {
  constructor(
    readonly code: "no-identity" | "bad-name" | "bad-members",
    message: string,
  ) {
    super(message);
    this.name = "GroupError";
  }
}

interface PendingText {
  text: string;
  replyTo?: string;
}

export interface GroupsDeps {
  store: GroupStore;
  cache: ConversationCache;
  keys: KeyPinning;
}

/** The members of a new group: the creator first, each id once, only well-formed ids. */
export function groupMembers(localId: string, memberIds: readonly string[]): string[] {
  const members = [localId];
  for (const id of memberIds) if (isHex64(id) && !members.includes(id)) members.push(id);
  return members;
}

/**
 * Groups over peer links. There is no group server: the creator hands the
 * record and key to every member, each member sends each group message to
 * every other member whose link is open, and records and keys go out again
 * whenever a link opens.
 *
 * The record the creator holds is the authority. Invitations carry its member
 * list; a member the creator dropped is dropped on receipt, a member never
 * comes back, and nobody hands a key to a peer outside its current member
 * list. A key is only ever sent encrypted for the member's verified key: an
 * invitation to a member whose key is not proven on the link waits until it
 * is. A key replaces another only when it comes from the creator with a higher
 * generation; a group without a key takes one from any member. A group
 * without a key holds what is written to it until its key arrives.
 */
export class GroupsModule implements SessionModule {
  readonly name = "groups";
  private ctx!: SessionContext;
  private log!: { crypto: Logger; webrtc: Logger; cr: Logger; db: Logger };
  private readonly pending = new Map<string, PendingText[]>();
  /** Links on which the records and keys have been handed over. */
  private readonly redistributed = new WeakSet<PeerLink>();

  constructor(private readonly deps: GroupsDeps) {}

  get store(): GroupStore {
    return this.deps.store;
  }

  get changes() {
    return this.deps.store.changes;
  }

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    const l = r.context.loggers;
    this.log = { crypto: l.get("crypto"), webrtc: l.get("webrtc"), cr: l.get("cr-sync"), db: l.get("db") };
    r.handle("group-invite", (_c, from, m) => this.receiveGroupInvite(from, m));
    r.handle("group-member-removed", (_c, from, m) => this.receiveMemberRemoved(from, m));
    r.handle("group-leave", (_c, from, m) => this.receiveGroupLeave(from, m));
    r.onLoad("groups", () => this.deps.store.loadGroups());
    // Keys go out once the member has proven its own on the link, whichever comes last.
    r.onLinkOpen("groupKeys", (peerId) => this.redistributeOnce(peerId));
    r.onTeardown(this.deps.keys.onVerified((peerId) => void this.redistributeOnce(peerId)));
    r.onTeardown(() => this.pending.clear());
  }

  // ---- helpers ---------------------------------------------------------------------

  private localId(): string | null {
    return this.ctx.identity()?.public_key ?? null;
  }

  /** The link is open and the peer proved its key on it. */
  private canSend(peerId: string): boolean {
    return this.ctx.isLinkOpen(peerId) && this.deps.keys.isVerified(peerId);
  }

  private send(peerId: string, frame: { type: string; [field: string]: unknown }): boolean {
    return this.canSend(peerId) && this.ctx.sendTo(peerId, wire(frame));
  }

  /** Sends to every other member with a usable link; returns how many got it. */
  private broadcast(group: GroupRecord, frame: { type: string; [field: string]: unknown }): number {
    const local = this.localId();
    let sent = 0;
    for (const member of group.members) {
      if (member === local) continue;
      try {
        if (this.send(member, frame)) sent += 1;
      } catch (err) {
        this.log.webrtc.warn("failed to send group message", err);
      }
    }
    return sent;
  }

  /** A group the local identity is a member of now. */
  private ownGroup(groupId: string): GroupRecord | undefined {
    const local = this.localId();
    const group = this.deps.store.getGroup(groupId);
    return local && group?.members.includes(local) ? group : undefined;
  }

  /** Texts written to the group while it has no key. */
  pendingTexts(groupId: string): readonly string[] {
    return (this.pending.get(groupId) ?? []).map((p) => p.text);
  }

  /** Whether the local identity may remove others (it created the group, or nobody is known to have). */
  canRemoveMembers(groupId: string): boolean {
    const group = this.ownGroup(groupId);
    return group !== undefined && (group.creatorPeerId === undefined || group.creatorPeerId === this.localId());
  }

  // ---- invitations -----------------------------------------------------------------

  /**
   * The invitation for one member: the record and, when there is a key, the
   * key encrypted for the member's verified key. Null when the key cannot be
   * encrypted for it (it is never sent in plain text).
   */
  async buildGroupInvite(peerId: string, group: GroupRecord): Promise<Record<string, unknown> | null> {
    const record: Record<string, unknown> = { id: group.id, name: group.name, members: [...group.members] };
    if (group.creatorPeerId !== undefined) record.creatorPeerId = group.creatorPeerId;
    const entry = this.deps.store.getKeyEntry(group.id);
    if (!entry) return { type: "group-invite", group: record };
    const peerKey = this.ctx.peerX25519Ref.get(peerId);
    if (!peerKey) return null;
    try {
      const sealed = await this.ctx.bridge.call(GroupCryptoCommand.EncryptForPeer, {
        remoteX25519PublicHex: peerKey,
        remotePeerId: peerId,
        plaintext: entry.key,
        messageId: groupKeyWrapId(group.id, entry.generation),
        kind: CipherKind.GroupKey,
      });
      if (typeof sealed !== "string") throw new Error("encrypt_for_peer returned no text");
      return { type: "group-invite", group: record, encryptedGroupKey: sealed, keyGeneration: entry.generation };
    } catch (err) {
      this.log.crypto.warn("failed to encrypt group key", err);
      return null;
    }
  }

  /** Hands a member the record and key, when both sides are in the current member list. */
  private async sendInvite(peerId: string, groupId: string): Promise<boolean> {
    const local = this.localId();
    const group = this.ownGroup(groupId);
    if (!local || !group || peerId === local || !group.members.includes(peerId) || !this.canSend(peerId)) return false;
    const invite = await this.buildGroupInvite(peerId, group);
    // The member list may have changed while the key was being encrypted.
    if (!invite || !this.ownGroup(groupId)?.members.includes(peerId)) return false;
    return this.send(peerId, invite as { type: string });
  }

  private async redistributeOnce(peerId: string): Promise<void> {
    const link = this.ctx.connMgr.get(peerId);
    if (!link || !this.canSend(peerId) || this.redistributed.has(link)) return;
    this.redistributed.add(link);
    await this.redistributeGroupKeys(peerId);
  }

  /** Every group both sides belong to goes to the peer again: record and current key. */
  async redistributeGroupKeys(peerId: string): Promise<void> {
    const local = this.localId();
    if (!local || !this.canSend(peerId)) return;
    for (const group of this.deps.store.listGroups()) {
      if (!group.members.includes(local) || !group.members.includes(peerId)) continue;
      try {
        if (await this.sendInvite(peerId, group.id)) {
          this.log.crypto.info(`re-sent group key for ${short8(group.id)} to ${short8(peerId)}`);
        }
      } catch (err) {
        this.log.crypto.warn(`failed to re-send group key for ${short8(group.id)} to ${short8(peerId)}`, err);
      }
    }
  }

  // ---- operations ------------------------------------------------------------------

  /** Creates a group of the local identity and `memberIds`; invites those reachable now. */
  async createGroup(name: string, memberIds: readonly string[]): Promise<GroupRecord> {
    const local = this.localId();
    if (!local) throw new GroupError("no-identity", "no identity");
    const trimmed = name.trim();
    if (trimmed === "") throw new GroupError("bad-name", "a group needs a name");
    const members = groupMembers(local, memberIds);
    if (members.length < 2) throw new GroupError("bad-members", "a group needs at least one other member");
    if (members.length > MAX_GROUP_MEMBERS) {
      throw new GroupError("bad-members", `a group has at most ${MAX_GROUP_MEMBERS} members`);
    }
    const group = await this.deps.store.createGroupRecord(trimmed, members, local);
    for (const member of members.slice(1)) await this.sendInvite(member, group.id);
    return group;
  }

  async sendGroupMessage(groupId: string, text: string, replyToId?: string): Promise<void> {
    const identity = this.ctx.identity();
    const group = this.ownGroup(groupId);
    if (!identity || !group || text.length === 0 || text.length > MAX_BODY_LENGTH) return;
    if (!this.deps.store.getGroupKey(groupId)) {
      const list = this.pending.get(groupId) ?? [];
      if (list.length >= MAX_PENDING_PER_GROUP) {
        this.log.webrtc.warn(`too many messages waiting for the key of group ${short8(groupId)} — not sent`);
        return;
      }
      list.push({ text, replyTo: replyToId });
      this.pending.set(groupId, list);
      this.log.crypto.warn(`no key for group ${short8(groupId)} — message held until the group key arrives`);
      this.deps.store.changes.notify();
      return;
    }
    const { cache } = this.deps;
    // The id first: the ciphertext is bound to it.
    const draft = cache.createMessage(
      identity.public_key,
      identity.display_name ?? "",
      groupId,
      "",
      true,
      MessageType.Text,
      replyToId || undefined,
    );
    let body: string;
    try {
      body = await this.encryptForGroup(groupId, draft.id, text);
    } catch (err) {
      this.log.crypto.error("group encryption failed — message not sent:", err);
      return;
    }
    const message: ChatMessage = { ...draft, body };
    cache.addMessage(message);
    const current = this.ownGroup(groupId);
    if (current && this.broadcast(current, { type: "chat", message }) > 0) cache.markSent(message.id);
  }

  /** The body of the local identity's message `messageId` under the group's key; fails without one. */
  async encryptForGroup(groupId: string, messageId: string, text: string): Promise<string> {
    const key = this.deps.store.getGroupKey(groupId);
    const local = this.localId();
    if (!key) throw new Error("no group key");
    if (!local) throw new Error("no identity loaded");
    const body = await this.ctx.bridge.call(
      GroupCryptoCommand.EncryptGroupMessage,
      groupEncryptArgs(key, groupId, local, messageId, text),
    );
    if (typeof body !== "string") throw new Error("encrypt_group_message returned no text");
    return body;
  }

  /**
   * Decrypts one group message for display, with the current key or, for one
   * written before a rotation, a key it replaced; null without any key.
   */
  async decryptGroupMessage(message: ChatMessage): Promise<string | null> {
    const keys = this.deps.store.readableKeys(message.recipientPeerId);
    if (keys.length === 0) return null;
    let failure: unknown;
    for (const keyHex of keys) {
      try {
        const text = await this.ctx.bridge.call(
          GroupCryptoCommand.DecryptGroupMessage,
          groupDecryptArgs(keyHex, message),
        );
        if (typeof text === "string") return text;
        failure = new Error("decrypt_group_message returned no text");
      } catch (err) {
        failure = err;
      }
    }
    throw failure;
  }

  private async flushPending(groupId: string): Promise<void> {
    const waiting = this.pending.get(groupId);
    if (!waiting || !this.deps.store.getGroupKey(groupId)) return;
    this.pending.delete(groupId);
    this.deps.store.changes.notify();
    for (const p of waiting) await this.sendGroupMessage(groupId, p.text, p.replyTo);
  }

  sendGroupReaction(groupId: string, messageId: string, emoji: string): void {
    const local = this.localId();
    const group = this.ownGroup(groupId);
    if (!local || !group) return;
    const { cache } = this.deps;
    const action = cache.hasReacted(messageId, emoji, local) ? "remove" : "add";
    if (action === "remove") cache.removeReaction(messageId, emoji, local);
    else cache.addReaction(messageId, emoji, local);
    this.broadcast(group, { type: "message-reaction", messageId, emoji, action });
  }

  async sendGroupEditMessage(groupId: string, messageId: string, newText: string): Promise<void> {
    const local = this.localId();
    if (!local || !this.ownGroup(groupId) || newText.length === 0 || newText.length > MAX_BODY_LENGTH) return;
    const m = this.deps.cache.getMessage(messageId);
    if (m?.senderPeerId !== local || m.recipientPeerId !== groupId) return;
    let body: string;
    try {
      body = await this.encryptForGroup(groupId, messageId, newText);
    } catch (err) {
      this.log.crypto.error("group encryption failed — edit not sent:", err);
      return;
    }
    this.deps.cache.editMessage(messageId, body, true);
    const group = this.ownGroup(groupId);
    if (group) this.broadcast(group, { type: "message-edit", messageId, newBody: body, encrypted: true });
  }

  /** Deletes locally; the members are told only of the local identity's own messages. */
  sendGroupDeleteMessage(groupId: string, messageId: string): void {
    const own = this.deps.cache.getMessage(messageId)?.senderPeerId === this.localId();
    this.deps.cache.deleteMessage(messageId);
    const group = this.ownGroup(groupId);
    if (own && group) this.broadcast(group, { type: "message-deleted", messageIds: [messageId] });
  }

  /**
   * Removes a member, rotates the key and re-keys the others. Only the
   * creator's removals count with the other members, so only the creator may
   * start one; returns whether the member was removed.
   */
  async removeGroupMember(groupId: string, peerId: string): Promise<boolean> {
    const local = this.localId();
    const group = this.ownGroup(groupId);
    if (!local || !group || peerId === local || !group.members.includes(peerId)) return false;
    if (!this.canRemoveMembers(groupId)) {
      this.log.cr.warn(`cannot remove ${short8(peerId)} from group ${short8(groupId)} — only its creator can`);
      return false;
    }
    await this.deps.store.removeMember(groupId, peerId);
    try {
      const key = await this.ctx.bridge.call(GroupCommand.GenerateKey);
      if (!isHex64(key)) throw new Error("generate_group_key returned no key");
      const generation = Math.min(MAX_GENERATION, (this.deps.store.getKeyEntry(groupId)?.generation ?? 0) + 1);
      await this.deps.store.setGroupKey(groupId, key, generation);
      this.log.crypto.info(`rotated group key after removing ${short8(peerId)}`);
    } catch (err) {
      this.log.crypto.warn("failed to rotate group key:", err);
    }
    const remaining = this.ownGroup(groupId);
    if (!remaining) return true;
    this.broadcast(remaining, { type: "group-member-removed", groupId, removedPeerId: peerId });
    for (const member of remaining.members) if (member !== local) await this.sendInvite(member, groupId);
    return true;
  }

  /** Tells every member, then forgets the group here; its messages stay. */
  async leaveGroup(groupId: string): Promise<void> {
    const group = this.deps.store.getGroup(groupId);
    if (group) this.broadcast(group, { type: "group-leave", groupId });
    this.pending.delete(groupId);
    await this.deps.store.deleteGroup(groupId);
    this.log.cr.info(`left group ${short8(groupId)}`);
  }

  // ---- receiving ------------------------------------------------------------------

  private reject(text: string, area: "webrtc" | "crypto" = "webrtc"): void {
    this.log[area].warn(text);
    this.ctx.metrics.increment("webrtc.rejected");
  }

  /** A record from an invitation for a group not known here, or why it is refused. */
  private newGroupFrom(from: string, raw: Record<string, unknown>): GroupRecord | string {
    const local = this.localId();
    const members = raw.members as string[];
    if (!members.every(isHex64)) return "a member id is malformed";
    const unique = [...new Set(members.map((m) => m.toLowerCase()))];
    if (!local || !unique.includes(local)) return "it does not name us as a member";
    if (!unique.includes(from)) return "the sender is not a member";
    const group: GroupRecord = { id: raw.id as string, name: raw.name as string, members: unique };
    const creator = raw.creatorPeerId;
    if (creator !== undefined && creator !== null && creator !== "") {
      if (typeof creator !== "string" || !unique.includes(creator)) return "its creator is not a member";
      group.creatorPeerId = creator;
    }
    return group;
  }

  /** The key the invitation carries, null without one, or undefined when it cannot be read. */
  private async keyOf(from: string, m: PeerMessage): Promise<string | null | undefined> {
    if (typeof m.encryptedGroupKey === "string") {
      const senderKey = this.ctx.peerX25519Ref.get(from);
      if (!senderKey) return undefined;
      try {
        // Straight from the peer: only format 1, bound to this group and generation.
        const key = await this.ctx.bridge.call(GroupCryptoCommand.DecryptFromPeer, {
          remoteX25519PublicHex: senderKey,
          remotePeerId: from,
          ciphertextHex: m.encryptedGroupKey,
          senderPeerId: from,
          messageId: groupKeyWrapId((m.group as Record<string, unknown>).id as string, m.keyGeneration),
          kind: CipherKind.GroupKey,
          fromStore: false,
        });
        return typeof key === "string" ? key : undefined;
      } catch (err) {
        this.log.crypto.warn("failed to decrypt group key", err);
        return undefined;
      }
    }
    // Older peers may hand the key over in plain text; it is still taken.
    if (m.groupKey !== undefined && m.groupKey !== null) return typeof m.groupKey === "string" ? m.groupKey : "";
    return null;
  }

  /** Admission passed: `group` has a non-empty id and name and at most 256 string members. */
  async receiveGroupInvite(from: string, m: PeerMessage): Promise<void> {
    const local = this.localId();
    if (!local) return;
    const { store } = this.deps;
    const raw = m.group as Record<string, unknown>;
    const groupId = raw.id as string;

    if (store.hasLeft(groupId)) {
      // The sender missed our leave: say it again, and take nothing.
      this.send(from, { type: "group-leave", groupId });
      return;
    }

    let group = store.getGroup(groupId);
    if (!group) {
      const made = this.newGroupFrom(from, raw);
      if (typeof made === "string") return this.reject(`rejected group invite from ${short8(from)} — ${made}`);
      if (store.addGroupIfNew(made)) {
        void store.persistInvited(made);
        this.log.cr.info(`received group invite: ${made.name} from ${short8(from)}`);
      }
      group = made;
    } else if (group.creatorPeerId === from && Array.isArray(raw.members)) {
      // The creator's list is the authority: whoever it lacks has been removed or has left.
      const listed = new Set((raw.members as string[]).map((x) => x.toLowerCase()));
      for (const member of group.members) {
        if (member !== from && !listed.has(member)) {
          await store.removeMember(groupId, member);
          this.log.cr.info(`member removed from group ${short8(groupId)}`);
        }
      }
      group = store.getGroup(groupId) ?? group;
    }

    const key = await this.keyOf(from, m);
    if (key === null || key === undefined) return;
    if (!isHex64(key)) return this.reject(`rejected invalid group key format from ${short8(from)}`, "crypto");
    const current = store.getGroup(groupId);
    if (!current || !current.members.includes(from)) {
      this.log.crypto.warn(`rejected group key from ${short8(from)} — not a member of ${group.name}`);
      return;
    }
    // A removed member keeps its last key and takes no later one.
    if (!current.members.includes(local)) return;
    const generation =
      isInteger(m.keyGeneration) && m.keyGeneration >= 0 ? Math.min(m.keyGeneration, MAX_GENERATION) : 0;
    const held = store.getKeyEntry(groupId);
    // The current key, or one it replaced: nothing to change (an old key never comes back).
    if (held && (held.key === key.toLowerCase() || held.previous?.includes(key.toLowerCase()))) return;
    if (held && !this.mayReplaceKey(from, current, held.generation, generation)) {
      this.log.crypto.info(`kept the group key of ${current.name} — ${short8(from)} may not change it`);
      return;
    }
    if (!held && current.creatorPeerId !== from && Array.isArray(raw.members)) {
      // A key handed on by a member comes with the list it is meant for: whoever
      // that list lacks was removed after we last heard, and must not get it from us.
      const listed = new Set((raw.members as string[]).map((x) => x.toLowerCase()));
      if (!listed.has(local)) return;
      for (const member of current.members) if (!listed.has(member)) await store.removeMember(groupId, member);
    }
    await store.setGroupKey(groupId, key, generation);
    this.log.crypto.info(`received group key for ${current.name}`);
    void this.flushPending(groupId);
  }

  /**
   * A held key gives way only to the creator's (or, where no creator is known,
   * a member's) key of a higher generation. Peers that do not count
   * generations send none; their creator's key still replaces one of
   * generation 0.
   */
  private mayReplaceKey(from: string, group: GroupRecord, held: number, offered: number): boolean {
    if (group.creatorPeerId !== undefined && group.creatorPeerId !== from) return false;
    return offered > held || (offered === 0 && held === 0 && group.creatorPeerId === from);
  }

  /** Admission passed: `groupId` and `removedPeerId` are non-empty strings. */
  async receiveMemberRemoved(from: string, m: PeerMessage): Promise<void> {
    const groupId = m.groupId as string;
    const removed = m.removedPeerId as string;
    const group = this.deps.store.getGroup(groupId);
    if (!group) return;
    if (group.creatorPeerId !== undefined ? group.creatorPeerId !== from : !group.members.includes(from)) {
      return this.reject(`rejected group-member-removed from ${short8(from)} — not the group creator`);
    }
    if (!group.members.includes(removed)) return;
    await this.deps.store.removeMember(groupId, removed);
    this.log.cr.info(`member removed from group ${short8(groupId)}`);
  }

  /** Admission passed: `groupId` is a non-empty string. Only the sender itself leaves. */
  async receiveGroupLeave(from: string, m: PeerMessage): Promise<void> {
    const groupId = m.groupId as string;
    const group = this.deps.store.getGroup(groupId);
    if (!group || !group.members.includes(from)) return;
    await this.deps.store.removeMember(groupId, from);
    this.log.cr.info(`${short8(from)} left group ${short8(groupId)}`);
  }

  /** Members of a group the local identity knows, for the chat receivers; undefined for any other id. */
  membersOf(groupId: string): readonly string[] | undefined {
    return this.deps.store.getGroup(groupId)?.members;
  }
}
