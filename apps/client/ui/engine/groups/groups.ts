import { short8 } from "../core/format";
import { parseWaiting, waitingBody } from "../messaging/waiting-texts";
import { CipherKind, groupDecryptArgs, groupEncryptArgs, groupKeyWrapId } from "../messaging/cipher-context";
import type { Logger } from "../core/logger";
import { isUlid } from "../core/random";
import type { ChatMessage, ConversationCache } from "../messaging/conversation-cache";
import { MessageType } from "../messaging/conversation-cache";
import { MAX_BODY_LENGTH, MAX_GROUP_MEMBERS, type PeerMessage } from "../messaging/envelope";
import { chatFrame, messageDeletedFrame, messageEditFrame, messageReactionFrame } from "../messaging/chat-frames";
import type { KeyPinning } from "../messaging/key-pinning";
import { isHex64, isInteger } from "../messaging/validators";
import type { PeerLink } from "../transport/peer-link";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { GroupCommand, MAX_GENERATION, type GroupRecord, type GroupStore } from "./group-store";
import {
  checkGroupBody,
  isSignedByAuthor,
  isSignedByCreator,
  signGroupBody,
  signGroupState,
  splitSignedBody,
  type GroupState,
} from "./group-signatures";
import { groupInviteFrame, groupLeaveFrame, groupMemberRemovedFrame, type GroupInvite } from "./group-frames";
import type { FrameOf } from "../messaging/frames";
import type { OfflineDelivery } from "../messaging/chat";

/** Texts written to one group while it has no key, kept in memory until it gets one. */
const MAX_PENDING_PER_GROUP = 100;
/** Messages whose signature was checked for display, so scrolling back does not check them again. */
const MAX_CHECKED_SIGNATURES = 20_000;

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

/** A change of who is in a group, or of its key, as this side learnt it. */
export type MembershipEvent =
  | { kind: "created"; groupId: string; by: string }
  | { kind: "added" | "removed" | "left"; groupId: string; peerId: string }
  | { kind: "key-rotated"; groupId: string };

interface PendingText {
  /** Its row in the store, where it is sealed at rest until it goes out. */
  id: string;
  text: string;
  replyTo?: string;
}

export interface GroupsDeps {
  store: GroupStore;
  cache: ConversationCache;
  keys: KeyPinning;
  /** Where a member's copy goes while that member is away (its mailbox); none: only online members get it. */
  offline?: OfflineDelivery;
}

/** The state a record follows, to sign or to check; null for a group whose creator is not known. */
function stateOf(group: GroupRecord): GroupState | null {
  if (group.creatorPeerId === undefined) return null;
  return {
    id: group.id,
    name: group.name,
    creatorPeerId: group.creatorPeerId,
    members: group.members,
    generation: group.stateGeneration ?? 0,
  };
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
 * The creator's signed state is the authority: id, name, creator, members
 * and generation, signed by the creator (group-signatures.ts). Members hand
 * it on as they got it; a group is made from an invitation only with a state
 * its creator signed, and only a newer state signed by the same creator
 * changes the members. Whoever claims anything else changes nothing.
 *
 * A key is only ever sent encrypted for the member's verified key (never in
 * plain text, and a plain one is not taken): an invitation to a member whose
 * key is not proven on the link waits until it is. The creator's key has the
 * generation of the state it signed; a key from anyone else counts as
 * generation 0, so it fills a group without a key, or one whose key is older
 * than its state, and gives way to the creator's. A group without a key
 * holds what is written to it until its key arrives.
 */
/** Where a group's waiting texts are kept in the store, apart from the peers'. */
const GROUP_TARGET = "group:";
const waitingTarget = (groupId: string) => GROUP_TARGET + groupId;

export class GroupsModule implements SessionModule {
  readonly name = "groups";
  private ctx!: SessionContext;
  private log!: { crypto: Logger; webrtc: Logger; cr: Logger; db: Logger };
  private readonly pending = new Map<string, PendingText[]>();
  /** Links on which the records and keys have been handed over. */
  private readonly redistributed = new WeakSet<PeerLink>();
  /** Message id → the body whose signature was found valid (or that predates signatures). */
  private readonly checked = new Map<string, string>();
  private readonly membershipListeners = new Set<(event: MembershipEvent) => void>();

  constructor(private readonly deps: GroupsDeps) {}

  /** Hears every membership change and key rotation; returns the function that stops it. */
  onMembership(listener: (event: MembershipEvent) => void): () => void {
    this.membershipListeners.add(listener);
    return () => this.membershipListeners.delete(listener);
  }

  private membership(event: MembershipEvent): void {
    for (const listener of [...this.membershipListeners]) {
      try {
        listener(event);
      } catch (err) {
        this.log.cr.error("membership listener failed:", err);
      }
    }
  }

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
    r.handle(groupInviteFrame, (_c, from, m) => this.receiveGroupInvite(from, m));
    r.handle(groupMemberRemovedFrame, (_c, from, m) => this.receiveMemberRemoved(from, m));
    r.handle(groupLeaveFrame, (_c, from, m) => this.receiveGroupLeave(from, m));
    r.onLoad("groups", () => this.deps.store.loadGroups());
    r.onLoad("waitingGroupTexts", () => this.loadWaiting());
    // Keys go out once the member has proven its own on the link, whichever comes last.
    r.onLinkOpen("groupKeys", (peerId) => this.redistributeOnce(peerId));
    r.linkCandidates("groups", () => this.allMembers());
    r.onTeardown(
      this.deps.keys.onVerified((peerId) => {
        void this.redistributeOnce(peerId);
        this.flushAllPending();
      }),
    );
    r.onTeardown(() => {
      this.pending.clear();
      this.membershipListeners.clear();
    });
  }

  // ---- helpers ---------------------------------------------------------------------

  private localId(): string | null {
    return this.ctx.identity()?.public_key ?? null;
  }

  /** The link is open and the peer proved its key on it. */
  private canSend(peerId: string): boolean {
    return this.ctx.isLinkOpen(peerId) && this.deps.keys.isVerified(peerId);
  }

  private send(peerId: string, text: string): boolean {
    if (this.canSend(peerId)) return this.ctx.sendTo(peerId, text);
    // A member without a link gets one when there is something for it; what
    // it missed comes with history sync once the link is up.
    if (!this.ctx.isLinkOpen(peerId)) this.ctx.wantLink(peerId, "send");
    return false;
  }

  /** Every other member of the groups the local identity is in. */
  private *allMembers(): Generator<string> {
    const local = this.localId();
    for (const group of this.deps.store.listGroups()) {
      if (local === null || !group.members.includes(local)) continue;
      for (const member of group.members) if (member !== local) yield member;
    }
  }

  /** Sends to every other member with a usable link; returns how many got it. */
  private broadcast(group: GroupRecord, text: string): number {
    const local = this.localId();
    let sent = 0;
    for (const member of group.members) {
      if (member === local) continue;
      try {
        if (this.send(member, text)) sent += 1;
        else this.deps.offline?.deliver(member, text);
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

  /** Whether the local identity may remove others: only the creator can. */
  canRemoveMembers(groupId: string): boolean {
    const group = this.ownGroup(groupId);
    return group !== undefined && group.creatorPeerId === this.localId();
  }

  // ---- invitations -----------------------------------------------------------------

  /**
   * The invitation for one member: the record and, when there is a key, the
   * key encrypted for the member's verified key. Null when the key cannot be
   * encrypted for it (it is never sent in plain text).
   */
  async buildGroupInvite(peerId: string, group: GroupRecord): Promise<GroupInvite | null> {
    const record: GroupInvite["group"] = { id: group.id, name: group.name, members: [...group.members] };
    if (group.creatorPeerId !== undefined) record.creatorPeerId = group.creatorPeerId;
    const invite: GroupInvite = { type: groupInviteFrame.type, group: record };
    let state = stateOf(group);
    let signature = group.stateSignature;
    let signed = state !== null && (await isSignedByCreator(this.ctx.bridge, state, signature));
    if (state && !signed && group.creatorPeerId === this.localId()) {
      // The creator's group from before states were signed: sign what it is now.
      const keyGeneration = this.deps.store.getKeyEntry(group.id)?.generation ?? 0;
      await this.signState(group.id, Math.max(1, state.generation, keyGeneration));
      const now = this.deps.store.getGroup(group.id);
      state = now ? stateOf(now) : null;
      signature = now?.stateSignature;
      signed = state !== null && (await isSignedByCreator(this.ctx.bridge, state, signature));
      if (state) record.members = [...state.members];
    }
    // The signed state goes along only while the record still is that state
    // (a leave heard here since changes the members).
    if (state && signed) {
      invite.stateGeneration = state.generation;
      invite.stateSignature = signature;
    }
    const entry = this.deps.store.getKeyEntry(group.id);
    if (!entry) return invite;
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
      return { ...invite, encryptedGroupKey: sealed, keyGeneration: entry.generation };
    } catch (err) {
      this.log.crypto.warn("failed to encrypt group key", err);
      return null;
    }
  }

  /** Hands a member the record and key, when both sides are in the current member list. */
  private async sendInvite(peerId: string, groupId: string): Promise<boolean> {
    const local = this.localId();
    const group = this.ownGroup(groupId);
    if (!local || !group || peerId === local || !group.members.includes(peerId)) return false;
    if (!this.canSend(peerId)) {
      // The key goes out once a link is up; ask for one.
      if (!this.ctx.isLinkOpen(peerId)) this.ctx.wantLink(peerId, "send");
      return false;
    }
    const invite = await this.buildGroupInvite(peerId, group);
    // The member list may have changed while the key was being encrypted.
    if (!invite || !this.ownGroup(groupId)?.members.includes(peerId)) return false;
    return this.send(peerId, groupInviteFrame.encode(invite));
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
    const created = await this.deps.store.createGroupRecord(trimmed, members, local);
    this.membership({ kind: "created", groupId: created.id, by: local });
    await this.signState(created.id, 1);
    for (const member of members.slice(1)) await this.sendInvite(member, created.id);
    return this.deps.store.getGroup(created.id) ?? created;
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
      const id = this.deps.cache.newMessageId();
      list.push({ id, text, replyTo: replyToId });
      this.pending.set(groupId, list);
      // Kept sealed in the store too: a restart before the key arrives loses nothing.
      await this.ctx.bridge
        .call("pending_put", { id, target: waitingTarget(groupId), text: waitingBody(text, replyToId) })
        .catch((err) => this.log.db.warn("failed to keep the waiting group message in the store:", err));
      this.log.crypto.warn(`no key for group ${short8(groupId)} — message held until the group key arrives`);
      this.deps.store.changes.notify();
      return;
    }
    const { cache } = this.deps;
    // The id first: the ciphertext is bound to it, and the signature to both.
    const unsigned = cache.createMessage(
      identity.public_key,
      identity.display_name ?? "",
      groupId,
      "",
      true,
      MessageType.Text,
      replyToId || undefined,
    );
    let message: ChatMessage;
    try {
      const body = await this.encryptForGroup(groupId, unsigned.id, text);
      message = { ...unsigned, body: await signGroupBody(this.ctx.bridge, unsigned, body) };
    } catch (err) {
      this.log.crypto.error("group encryption failed — message not sent:", err);
      return;
    }
    cache.addMessage(message);
    const current = this.ownGroup(groupId);
    if (current && this.broadcast(current, chatFrame.encode({ message })) > 0) cache.markSent(message.id);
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
    // The ciphertext without its author's signature.
    const unsigned = { ...message, body: splitSignedBody(message.body).ciphertext };
    let failure: unknown;
    for (const keyHex of keys) {
      try {
        const text = await this.ctx.bridge.call(
          GroupCryptoCommand.DecryptGroupMessage,
          groupDecryptArgs(keyHex, unsigned),
        );
        if (typeof text === "string") return text;
        failure = new Error("decrypt_group_message returned no text");
      } catch (err) {
        failure = err;
      }
    }
    throw failure;
  }

  /** Signs the group's current record as its state of `generation` and keeps it; only the creator does. */
  private async signState(groupId: string, generation: number): Promise<void> {
    const group = this.deps.store.getGroup(groupId);
    if (!group || group.creatorPeerId !== this.localId()) return;
    const state = stateOf({ ...group, stateGeneration: generation });
    if (!state) return;
    try {
      await this.deps.store.saveState(groupId, generation, await signGroupState(this.ctx.bridge, state));
    } catch (err) {
      this.log.crypto.warn("failed to sign group state:", err);
    }
  }

  /** Whether a received group message carries its author's valid signature (an unsigned one does not). */
  verifyMessage(m: ChatMessage): Promise<boolean> {
    return isSignedByAuthor(this.ctx.bridge, m);
  }

  /**
   * The text of a group message for display: checked against its author's
   * signature first, whichever way it came in (live, history, the user's
   * other devices). A message from before signatures reads as before; one
   * whose signature does not verify is not shown.
   */
  async readGroupMessage(m: ChatMessage): Promise<string | null> {
    if (this.checked.get(m.id) !== m.body) {
      const check = await checkGroupBody(this.ctx.bridge, m, m.body);
      if (check === "invalid") throw new Error(`group message ${short8(m.id)} is not signed by its sender`);
      this.checked.set(m.id, m.body);
      if (this.checked.size > MAX_CHECKED_SIGNATURES) {
        const oldest = this.checked.keys().next().value;
        if (oldest !== undefined) this.checked.delete(oldest);
      }
    }
    return this.decryptGroupMessage(m);
  }

  private async flushPending(groupId: string): Promise<void> {
    const waiting = this.pending.get(groupId);
    // Without the identity nothing can be sent, and what waits must stay.
    if (!waiting || !this.ctx.identity() || !this.ownGroup(groupId) || !this.deps.store.getGroupKey(groupId)) return;
    this.pending.delete(groupId);
    this.deps.store.changes.notify();
    for (const p of waiting) {
      await this.sendGroupMessage(groupId, p.text, p.replyTo);
      await this.forgetWaiting([p.id]);
    }
  }

  private async forgetWaiting(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    await this.ctx.bridge
      .call("pending_take", { ids })
      .catch((err) => this.log.db.warn("failed to drop waiting group messages from the store:", err));
  }

  /** What a previous run held for groups without a key: shown again, and sent once the key is here. */
  private async loadWaiting(): Promise<void> {
    const rows = await this.ctx.bridge.call("pending_list", {});
    if (!Array.isArray(rows)) return;
    const groups = new Set<string>();
    for (const row of rows as unknown[]) {
      const w = parseWaiting(row);
      if (!w?.target.startsWith(GROUP_TARGET)) continue;
      const groupId = w.target.slice(GROUP_TARGET.length);
      // Loaded before the identity: whether this side is still a member is settled when it is sent.
      if (!this.deps.store.getGroup(groupId)) {
        // A group left or never known here: nothing can send it.
        void this.forgetWaiting([w.id]);
        continue;
      }
      const list = this.pending.get(groupId) ?? [];
      if (list.some((p) => p.id === w.id)) continue;
      list.push({ id: w.id, text: w.text, replyTo: w.replyTo });
      this.pending.set(groupId, list);
      groups.add(groupId);
    }
    if (groups.size === 0) return;
    // Sent once the identity is known and a link is proven (see register), or when the key arrives.
    this.deps.store.changes.notify();
  }

  /** What waits for groups whose key is here (held across a restart that came between the key and the send). */
  private flushAllPending(): void {
    for (const groupId of [...this.pending.keys()]) void this.flushPending(groupId);
  }

  sendGroupReaction(groupId: string, messageId: string, emoji: string): void {
    const local = this.localId();
    const group = this.ownGroup(groupId);
    if (!local || !group) return;
    const { cache } = this.deps;
    const action = cache.hasReacted(messageId, emoji, local) ? "remove" : "add";
    if (action === "remove") cache.removeReaction(messageId, emoji, local);
    else cache.addReaction(messageId, emoji, local);
    this.broadcast(group, messageReactionFrame.encode({ messageId, emoji, action }));
  }

  async sendGroupEditMessage(groupId: string, messageId: string, newText: string): Promise<void> {
    const local = this.localId();
    if (!local || !this.ownGroup(groupId) || newText.length === 0 || newText.length > MAX_BODY_LENGTH) return;
    const m = this.deps.cache.getMessage(messageId);
    if (m?.senderPeerId !== local || m.recipientPeerId !== groupId) return;
    let body: string;
    try {
      body = await signGroupBody(this.ctx.bridge, m, await this.encryptForGroup(groupId, messageId, newText));
    } catch (err) {
      this.log.crypto.error("group encryption failed — edit not sent:", err);
      return;
    }
    this.deps.cache.editMessage(messageId, body, true);
    const group = this.ownGroup(groupId);
    if (group) this.broadcast(group, messageEditFrame.encode({ messageId, newBody: body, encrypted: true }));
  }

  /** Deletes locally; the members are told only of the local identity's own messages. */
  sendGroupDeleteMessage(groupId: string, messageId: string): void {
    const own = this.deps.cache.getMessage(messageId)?.senderPeerId === this.localId();
    this.deps.cache.deleteMessage(messageId);
    const group = this.ownGroup(groupId);
    if (own && group) this.broadcast(group, messageDeletedFrame.encode({ messageIds: [messageId] }));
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
    this.membership({ kind: "removed", groupId, peerId });
    await this.rekey(groupId, `removing ${short8(peerId)}`);
    const remaining = this.ownGroup(groupId);
    if (!remaining) return true;
    const removedFrame = groupMemberRemovedFrame.encode({ groupId, removedPeerId: peerId });
    // The removed member is told too, so its view stops offering a group it is no longer in.
    this.send(peerId, removedFrame);
    this.broadcast(remaining, removedFrame);
    for (const member of remaining.members) if (member !== local) await this.sendInvite(member, groupId);
    return true;
  }

  /**
   * The creator's step after the members changed: a new key and a new state,
   * both of the next generation, so that every member takes both.
   */
  private async rekey(groupId: string, why: string): Promise<void> {
    const group = this.deps.store.getGroup(groupId);
    const held = this.deps.store.getKeyEntry(groupId)?.generation ?? 0;
    const generation = Math.min(MAX_GENERATION, Math.max(held, group?.stateGeneration ?? 0) + 1);
    try {
      const key = await this.ctx.bridge.call(GroupCommand.GenerateKey);
      if (!isHex64(key)) throw new Error("generate_group_key returned no key");
      await this.deps.store.setGroupKey(groupId, key, generation);
      this.log.crypto.info(`rotated group key after ${why}`);
      this.membership({ kind: "key-rotated", groupId });
    } catch (err) {
      this.log.crypto.warn("failed to rotate group key:", err);
    }
    await this.signState(groupId, generation);
  }

  /** Tells every member, then forgets the group here; its messages stay. */
  async leaveGroup(groupId: string): Promise<void> {
    const group = this.deps.store.getGroup(groupId);
    if (group) this.broadcast(group, groupLeaveFrame.encode({ groupId }));
    void this.forgetWaiting((this.pending.get(groupId) ?? []).map((p) => p.id));
    this.pending.delete(groupId);
    await this.deps.store.deleteGroup(groupId, this.localId() ?? undefined);
    this.log.cr.info(`left group ${short8(groupId)}`);
  }

  // ---- receiving ------------------------------------------------------------------

  private reject(text: string, area: "webrtc" | "crypto" = "webrtc"): void {
    this.log[area].warn(text);
    this.ctx.metrics.increment("webrtc.rejected");
  }

  /**
   * The state an invitation claims, when it carries one that its creator
   * signed; null otherwise. The members must be well-formed, each once, in
   * lower case: they are kept and handed on exactly as signed.
   */
  private async signedStateOf(raw: Record<string, unknown>, m: PeerMessage): Promise<GroupState | null> {
    const members = raw.members as string[];
    const creator = raw.creatorPeerId;
    const generation = m.stateGeneration;
    if (typeof creator !== "string" || !isHex64(creator) || creator !== creator.toLowerCase()) return null;
    if (!isInteger(generation) || generation < 1 || generation > MAX_GENERATION) return null;
    if (!members.every((x) => isHex64(x) && x === x.toLowerCase()) || new Set(members).size !== members.length) {
      return null;
    }
    if (!members.includes(creator)) return null;
    const state: GroupState = {
      id: raw.id as string,
      name: raw.name as string,
      creatorPeerId: creator,
      members,
      generation,
    };
    return (await isSignedByCreator(this.ctx.bridge, state, m.stateSignature)) ? state : null;
  }

  /** A record from a signed state for a group not known here, or why it is refused. */
  private newGroupFrom(from: string, state: GroupState | null, m: PeerMessage): GroupRecord | string {
    const local = this.localId();
    if (!state) return "its state is not signed by the creator it names";
    if (!local || !state.members.includes(local)) return "it does not name us as a member";
    if (!state.members.includes(from)) return "the sender is not a member";
    return {
      id: state.id,
      name: state.name,
      members: [...state.members],
      creatorPeerId: state.creatorPeerId,
      stateGeneration: state.generation,
      stateSignature: (m.stateSignature as string).toLowerCase(),
    };
  }

  /** The key the invitation carries encrypted for us, null without one, or undefined when it cannot be read. */
  private async keyOf(from: string, m: PeerMessage): Promise<string | null | undefined> {
    if (m.groupKey !== undefined && m.groupKey !== null) {
      // A key in plain text has been seen by every relay on the way: never taken.
      this.log.crypto.warn(`ignored a group key sent in plain text by ${short8(from)}`);
    }
    if (typeof m.encryptedGroupKey !== "string") return null;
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

  /** Admission passed: `group` has a non-empty id and name and at most 256 string members. */
  async receiveGroupInvite(from: string, m: PeerMessage): Promise<void> {
    const local = this.localId();
    if (!local) return;
    const { store } = this.deps;
    const raw = m.group as Record<string, unknown>;
    const groupId = raw.id as string;
    // Group ids are ULIDs made by a creator; anything else (a PeerId above all)
    // would file a direct conversation under a "group" the sender controls.
    if (!isUlid(groupId)) return this.reject(`rejected group invite from ${short8(from)} — the id is not a group id`);

    // The sender missed our leave: say it again, and take nothing. Asked
    // again once the signature is checked, since the local user may have
    // left meanwhile and the invitation would make the group anew.
    const left = (): boolean => {
      if (!store.hasLeft(groupId)) return false;
      this.send(from, groupLeaveFrame.encode({ groupId }));
      return true;
    };
    if (left()) return;
    const state = await this.signedStateOf(raw, m);
    if (left()) return;
    let group = store.getGroup(groupId);
    if (!group) {
      const made = this.newGroupFrom(from, state, m);
      if (typeof made === "string") return this.reject(`rejected group invite from ${short8(from)} — ${made}`);
      if (store.addGroupIfNew(made)) {
        this.membership({ kind: "created", groupId: made.id, by: made.creatorPeerId ?? from });
        await store.persistInvited(made);
        await store.saveState(made.id, made.stateGeneration!, made.stateSignature!);
        this.log.cr.info(`received group invite: ${made.name} from ${short8(from)}`);
      }
      group = store.getGroup(groupId) ?? made;
    } else if (state && state.creatorPeerId !== group.creatorPeerId) {
      this.log.crypto.warn(
        `ignored the state of group ${short8(groupId)} from ${short8(from)} — it names another creator`,
      );
    } else if (state && state.generation > (group.stateGeneration ?? 0)) {
      // The creator's newer state, from the creator or handed on by a member.
      const before = group.members;
      for (const peerId of state.members)
        if (!before.includes(peerId)) this.membership({ kind: "added", groupId, peerId });
      for (const peerId of before)
        if (!state.members.includes(peerId)) this.membership({ kind: "removed", groupId, peerId });
      await store.applyState(groupId, [...state.members], state.generation, (m.stateSignature as string).toLowerCase());
      this.log.cr.info(`group ${short8(groupId)} follows its creator's state ${state.generation}`);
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
    // Only the creator's key has a generation, the one of the state it signed with it.
    const fromCreator = from === current.creatorPeerId;
    const generation = fromCreator && state && state.creatorPeerId === from ? state.generation : 0;
    const held = store.getKeyEntry(groupId);
    const lower = key.toLowerCase();
    if (held && held.key === lower) {
      // The key we hold, now vouched for by the creator's state.
      if (generation > held.generation) await store.setGroupKey(groupId, lower, generation);
      return;
    }
    // An old key never comes back.
    if (held?.previous?.includes(lower)) return;
    if (held && !this.mayReplaceKey(fromCreator, current, held.generation, generation)) {
      this.log.crypto.info(`kept the group key of ${current.name} — ${short8(from)} may not change it`);
      return;
    }
    await store.setGroupKey(groupId, lower, generation);
    this.log.crypto.info(`received group key for ${current.name}`);
    if (held) this.membership({ kind: "key-rotated", groupId });
    void this.flushPending(groupId);
  }

  /**
   * A held key gives way to the creator's key of a higher generation (or, for
   * keys of peers that did not count, the creator's of generation 0 over one
   * of 0), and to any member's key only while the held one is older than the
   * state the group follows: the creator changed the members since, and the
   * key from before may be known to one who left.
   */
  private mayReplaceKey(fromCreator: boolean, group: GroupRecord, held: number, offered: number): boolean {
    if (fromCreator && (offered > held || (offered === 0 && held === 0))) return true;
    return held < (group.stateGeneration ?? 0);
  }

  /** Admission passed: `groupId` and `removedPeerId` are non-empty strings. */
  async receiveMemberRemoved(from: string, m: FrameOf<typeof groupMemberRemovedFrame>): Promise<void> {
    const { groupId, removedPeerId: removed } = m;
    const group = this.deps.store.getGroup(groupId);
    if (!group) return;
    // Only the creator removes; a group whose creator is not known keeps its members.
    if (group.creatorPeerId === undefined || group.creatorPeerId !== from) {
      return this.reject(`rejected group-member-removed from ${short8(from)} — not the group creator`);
    }
    if (!group.members.includes(removed)) return;
    await this.deps.store.removeMember(groupId, removed);
    this.membership({ kind: "removed", groupId, peerId: removed });
    this.log.cr.info(`member removed from group ${short8(groupId)}`);
  }

  /** Admission passed: `groupId` is a non-empty string. Only the sender itself leaves. */
  async receiveGroupLeave(from: string, m: FrameOf<typeof groupLeaveFrame>): Promise<void> {
    const { groupId } = m;
    const group = this.deps.store.getGroup(groupId);
    if (!group || !group.members.includes(from)) return;
    await this.deps.store.removeMember(groupId, from);
    this.membership({ kind: "left", groupId, peerId: from });
    this.log.cr.info(`${short8(from)} left group ${short8(groupId)}`);
    // The creator seals the leave: a new state without the leaver and a key it never had.
    const local = this.localId();
    if (local && group.creatorPeerId === local && from !== local) {
      await this.rekey(groupId, `${short8(from)} left`);
      const remaining = this.ownGroup(groupId);
      for (const member of remaining?.members ?? []) if (member !== local) await this.sendInvite(member, groupId);
    }
  }

  /** Members of a group the local identity knows, for the chat receivers; undefined for any other id. */
  membersOf(groupId: string): readonly string[] | undefined {
    return this.deps.store.getGroup(groupId)?.members;
  }
}
