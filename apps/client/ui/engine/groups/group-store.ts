import { ChangeNotifier } from "../change-notifier";
import { atRestGroupKey, CIPHERTEXT_PREFIX } from "../messaging/cipher-context";
import type { CommandBridge } from "../core/bridge";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import { isUlid } from "../core/random";
import { isHex64 } from "../messaging/validators";

/** A group as memory and the store (`GroupRow`) hold it. */
export interface GroupRecord {
  id: string;
  name: string;
  /** Every member, the creator first. */
  members: string[];
  /** Absent when not known. */
  creatorPeerId?: string;
  /** Seconds, on records read from the store. */
  createdAt?: number;
  /** The generation of the creator's signed state this record follows; 0 or absent before any. */
  stateGeneration?: number;
  /** The creator's signature over that state (group-signatures.ts), which members pass on. */
  stateSignature?: string;
}

/**
 * The group key with its generation: 1 for a new group, one more on each
 * rotation by the creator; 0 for keys from peers or stores that do not count.
 * A key never gives way to one of a lower generation.
 */
export interface GroupKey {
  key: string;
  generation: number;
  /** Keys this one replaced, newest first: messages written under them stay readable. */
  previous?: string[];
}

export const GroupCommand = {
  GenerateKey: "generate_group_key",
  EncryptAtRest: "encrypt_at_rest",
  DecryptAtRest: "decrypt_at_rest",
  Create: "db_create_group",
  RemoveMember: "db_remove_group_member",
  Delete: "db_delete_group",
  SaveKey: "db_save_group_key",
  GetAll: "db_get_groups",
  GetAllKeys: "db_get_all_group_keys",
  SaveState: "db_save_group_state",
} as const;

/** Hex digits of the generation stored after the key, inside the at-rest ciphertext. */
const GENERATION_DIGITS = 16;
/** Replaced keys kept per group. */
export const MAX_PREVIOUS_KEYS = 32;
export const MAX_GENERATION = Number.MAX_SAFE_INTEGER;

/** The at-rest plain text of a key: the key, its generation in 16 hex digits, then the keys it replaced. */
export function encodeStoredKey(k: GroupKey): string {
  const previous = (k.previous ?? []).slice(0, MAX_PREVIOUS_KEYS).map((p) => p.toLowerCase());
  return k.key.toLowerCase() + k.generation.toString(16).padStart(GENERATION_DIGITS, "0") + previous.join("");
}

/** Reads what `decrypt_at_rest` gave back: a bare key (generation 0) or key and generation. */
export function decodeStoredKey(text: string): GroupKey | null {
  if (text.length === 64) return isHex64(text) ? { key: text.toLowerCase(), generation: 0 } : null;
  const head = 64 + GENERATION_DIGITS;
  if (text.length < head || (text.length - head) % 64 !== 0 || !/^[0-9a-fA-F]+$/.test(text)) return null;
  const generation = Number.parseInt(text.slice(64, head), 16);
  if (!Number.isSafeInteger(generation)) return null;
  const entry: GroupKey = { key: text.slice(0, 64).toLowerCase(), generation };
  const previous: string[] = [];
  for (let i = head; i < text.length; i += 64) previous.push(text.slice(i, i + 64).toLowerCase());
  if (previous.length > 0) entry.previous = previous;
  return entry;
}

export interface GroupStoreDeps {
  bridge: CommandBridge;
  loggers: { get(area: "db" | "crypto"): Logger };
  newId: () => string;
}

/**
 * The groups and their keys: memory first, then the store, keys only as
 * at-rest ciphertext. A group the local user left stays in the store as a
 * record without members, so that invitations from members who missed the
 * leave do not bring it back; such a group is not listed.
 */
export class GroupStore {
  readonly changes = new ChangeNotifier();
  private readonly groups = new Map<string, GroupRecord>();
  private readonly keys = new Map<string, GroupKey>();
  private readonly left = new Set<string>();
  private readonly log: { db: Logger; crypto: Logger };

  constructor(private readonly deps: GroupStoreDeps) {
    this.log = { db: deps.loggers.get("db"), crypto: deps.loggers.get("crypto") };
  }

  listGroups(): GroupRecord[] {
    return [...this.groups.values()];
  }

  getGroup(groupId: string): GroupRecord | undefined {
    return this.groups.get(groupId);
  }

  isGroup(id: string): boolean {
    return this.groups.has(id);
  }

  /** The local user left this group. */
  hasLeft(groupId: string): boolean {
    return this.left.has(groupId);
  }

  getGroupKey(groupId: string): string | undefined {
    return this.keys.get(groupId)?.key;
  }

  /** The current key, then the keys it replaced: every key a message of the group may be under. */
  readableKeys(groupId: string): string[] {
    const entry = this.keys.get(groupId);
    return entry ? [entry.key, ...(entry.previous ?? [])] : [];
  }

  getKeyEntry(groupId: string): GroupKey | undefined {
    return this.keys.get(groupId);
  }

  /** Keeps the key in memory, then stores it encrypted; not notified. */
  async setGroupKey(groupId: string, key: string, generation = 0): Promise<void> {
    const entry: GroupKey = { key: key.toLowerCase(), generation };
    const old = this.keys.get(groupId);
    if (old && old.key !== entry.key) {
      entry.previous = [old.key, ...(old.previous ?? []).filter((p) => p !== entry.key)].slice(0, MAX_PREVIOUS_KEYS);
    }
    this.keys.set(groupId, entry);
    await this.persistKey(groupId, entry, "failed to persist group key:");
  }

  private async persistKey(groupId: string, entry: GroupKey, failure: string): Promise<boolean> {
    try {
      const sealed = await this.deps.bridge.call(GroupCommand.EncryptAtRest, {
        plaintextHex: encodeStoredKey(entry),
        ...atRestGroupKey(groupId),
      });
      if (typeof sealed !== "string") throw new Error("encrypt_at_rest returned no text");
      await this.deps.bridge.call(GroupCommand.SaveKey, { groupId, symmetricKey: sealed });
      return true;
    } catch (err) {
      this.log.db.error(failure, err);
      return false;
    }
  }

  /** True (and notified) when the id is new; a known group stays as it is. */
  addGroupIfNew(group: GroupRecord): boolean {
    if (this.groups.has(group.id)) return false;
    this.groups.set(group.id, group);
    this.changes.notify();
    return true;
  }

  private async persistGroup(group: GroupRecord, failure: string): Promise<void> {
    try {
      await this.deps.bridge.call(GroupCommand.Create, {
        id: group.id,
        name: group.name,
        members: group.members,
        creatorPeerId: group.creatorPeerId ?? "",
      });
    } catch (err) {
      this.log.db.error(failure, err);
    }
  }

  /** Stores a group received in an invitation (not awaited by the caller). */
  persistInvited(group: GroupRecord): Promise<void> {
    return this.persistGroup(group, "failed to persist group invite:");
  }

  /** A new group with a new key (generation 1); without a key when generation fails. */
  async createGroupRecord(name: string, members: string[], creatorPeerId: string): Promise<GroupRecord> {
    const group: GroupRecord = { id: this.deps.newId(), name, members, creatorPeerId };
    this.groups.set(group.id, group);
    try {
      const key = await this.deps.bridge.call(GroupCommand.GenerateKey);
      if (!isHex64(key)) throw new Error("generate_group_key returned no key");
      const entry = { key: key.toLowerCase(), generation: 1 };
      this.keys.set(group.id, entry);
      const sealed = await this.deps.bridge.call(GroupCommand.EncryptAtRest, {
        plaintextHex: encodeStoredKey(entry),
        ...atRestGroupKey(group.id),
      });
      if (typeof sealed !== "string") throw new Error("encrypt_at_rest returned no text");
      await this.deps.bridge.call(GroupCommand.SaveKey, { groupId: group.id, symmetricKey: sealed });
    } catch (err) {
      this.log.crypto.warn("failed to generate group key:", err);
    }
    this.changes.notify();
    await this.persistGroup(group, "failed to persist group:");
    return group;
  }

  /** Keeps the creator's signed state on the record (memory first, then the store); not notified. */
  async saveState(groupId: string, generation: number, signature: string): Promise<void> {
    const group = this.groups.get(groupId);
    if (!group) return;
    this.groups.set(groupId, { ...group, stateGeneration: generation, stateSignature: signature });
    try {
      await this.deps.bridge.call(GroupCommand.SaveState, { groupId, generation, signature });
    } catch (err) {
      this.log.db.error("failed to persist group state:", err);
    }
  }

  /**
   * Takes a newer signed state: its member list in its order (those it lacks
   * are removed, those it adds are stored), then the state itself.
   */
  async applyState(groupId: string, members: string[], generation: number, signature: string): Promise<void> {
    const group = this.groups.get(groupId);
    if (!group) return;
    const gone = group.members.filter((m) => !members.includes(m));
    const added = members.some((m) => !group.members.includes(m));
    this.groups.set(groupId, {
      ...group,
      members: [...members],
      stateGeneration: generation,
      stateSignature: signature,
    });
    this.changes.notify();
    for (const peerId of gone) {
      try {
        await this.deps.bridge.call(GroupCommand.RemoveMember, { groupId, peerId });
      } catch (err) {
        this.log.db.error("failed to remove group member:", err);
      }
    }
    if (added) await this.persistGroup({ ...group, members }, "failed to persist group:");
    try {
      await this.deps.bridge.call(GroupCommand.SaveState, { groupId, generation, signature });
    } catch (err) {
      this.log.db.error("failed to persist group state:", err);
    }
  }

  /** Drops the peer from the group's members (memory first). */
  async removeMember(groupId: string, peerId: string): Promise<void> {
    const group = this.groups.get(groupId);
    if (!group || !group.members.includes(peerId)) return;
    this.groups.set(groupId, { ...group, members: group.members.filter((m) => m !== peerId) });
    this.changes.notify();
    try {
      await this.deps.bridge.call(GroupCommand.RemoveMember, { groupId, peerId });
    } catch (err) {
      this.log.db.error("failed to remove group member:", err);
    }
  }

  /**
   * Forgets the group and its key (memory first); its messages stay. The store
   * keeps a record without members as the mark that the local user left. The
   * mark comes first and nothing is deleted before it: a program stopped
   * between two writes must not lose the group's record without the mark,
   * or any member who missed the leave could hand the group back.
   */
  async deleteGroup(groupId: string, localPeerId?: string): Promise<void> {
    const group = this.groups.get(groupId);
    this.groups.delete(groupId);
    this.keys.delete(groupId);
    this.left.add(groupId);
    this.changes.notify();
    // The local member last: stopped before it, the group loads as it was and can be left again.
    const members = [...(group?.members ?? [])].sort((a, b) => Number(a === localPeerId) - Number(b === localPeerId));
    try {
      for (const peerId of members) await this.deps.bridge.call(GroupCommand.RemoveMember, { groupId, peerId });
      // An empty key row: what was sealed there is gone, and a left group's row is never read.
      await this.deps.bridge.call(GroupCommand.SaveKey, { groupId, symmetricKey: "" });
    } catch (err) {
      this.log.db.error("failed to delete group:", err);
    }
  }

  /** Start-up load: groups, then keys; one bad key row is skipped, the others load. */
  async loadGroups(): Promise<void> {
    try {
      const rows = await this.deps.bridge.call(GroupCommand.GetAll);
      let n = 0;
      for (const row of Array.isArray(rows) ? rows : []) {
        const group = toGroupRecord(row);
        if (!group) continue;
        // An invitation of an earlier version could plant a record under a
        // PeerId, which would file that direct conversation under a group.
        if (!isUlid(group.id)) {
          this.log.db.warn(`skipped stored group ${short8(group.id)} — not a group id`);
          continue;
        }
        if (group.members.length === 0) {
          this.left.add(group.id);
          continue;
        }
        this.groups.set(group.id, group);
        n += 1;
      }
      if (n > 0) this.changes.notify();
      this.log.db.info(`loaded ${n} groups`);
    } catch (err) {
      this.log.db.warn("failed to load groups:", err);
    }

    let rows: unknown;
    try {
      rows = await this.deps.bridge.call(GroupCommand.GetAllKeys);
    } catch (err) {
      this.log.db.warn("failed to load group keys:", err);
      return;
    }
    let n = 0;
    for (const row of Array.isArray(rows) ? rows : []) {
      const r = row as { groupId?: unknown; symmetricKey?: unknown } | null;
      const groupId = typeof r?.groupId === "string" ? r.groupId : "";
      try {
        if (!groupId || typeof r?.symmetricKey !== "string") throw new Error("malformed key row");
        if (this.left.has(groupId)) continue;
        const stored = r.symmetricKey;
        const opened = await this.deps.bridge.call(GroupCommand.DecryptAtRest, {
          ciphertextHex: stored,
          ...atRestGroupKey(groupId),
        });
        const entry = typeof opened === "string" ? decodeStoredKey(opened) : null;
        if (!entry) throw new Error("stored key has the wrong form");
        this.keys.set(groupId, entry);
        n += 1;
        // A key stored before at-rest encryption (it comes back unchanged) or
        // sealed in format 0: store it again in the current format.
        if (!stored.startsWith(CIPHERTEXT_PREFIX)) {
          await this.persistKey(groupId, entry, "failed to load group keys:");
        }
      } catch (err) {
        this.log.db.warn(`failed to load group key for ${short8(groupId)}:`, err);
      }
    }
    this.log.crypto.info(`loaded ${n} group keys`);
  }
}

function toGroupRecord(row: unknown): GroupRecord | null {
  const r = row as Partial<Record<keyof GroupRecord, unknown>> | null;
  if (!r || typeof r.id !== "string" || r.id === "" || typeof r.name !== "string" || !Array.isArray(r.members))
    return null;
  const members = r.members.filter((m): m is string => typeof m === "string");
  const group: GroupRecord = { id: r.id, name: r.name, members };
  if (typeof r.creatorPeerId === "string" && r.creatorPeerId !== "") group.creatorPeerId = r.creatorPeerId;
  if (typeof r.createdAt === "number") group.createdAt = r.createdAt;
  if (typeof r.stateGeneration === "number" && Number.isSafeInteger(r.stateGeneration) && r.stateGeneration > 0)
    group.stateGeneration = r.stateGeneration;
  if (typeof r.stateSignature === "string" && r.stateSignature !== "") group.stateSignature = r.stateSignature;
  return group;
}
