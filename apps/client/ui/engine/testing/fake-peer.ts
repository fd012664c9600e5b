import { afterEach, beforeEach, vi } from "vitest";
import type { CommandBridge, KnownKeyRow } from "../core/bridge";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { createSession } from "../index";
import { PeerMessageDispatcher } from "../messaging/dispatch";
import { PeerRateLimiter } from "../messaging/rate-limiter";
import type { StoreQuota } from "../messaging/store-quota";
import type { SessionContext, SessionModule } from "../transport/session-module";
import { FakePeerConnection } from "./fake-rtc";
import { deviceProofCommands, groupSignatureCommands, linkProofCommands } from "./fake-signatures";
import { FakeWebSocket } from "./fake-websocket";
import type { FakeRelay } from "./fake-relay";
import { recordingLoggers } from "./log-recorder";

const hex = (text: string) => Buffer.from(text, "utf8").toString("hex");
const unhex = (h: string) => Buffer.from(h, "hex").toString("utf8");

/** What a fake ciphertext of format 1 holds: its context and its text. */
export interface FakeSealed {
  scheme: string;
  sender: string;
  recipient: string;
  id: string;
  kind: string;
  text: string;
}

/** A context argument the real core requires (it refuses the call without it). */
function need(args: Record<string, unknown>, key: string): string {
  const value = args[key];
  if (typeof value !== "string" || value === "") throw new Error(`missing argument ${key}`);
  return value;
}

/** Peer ids that sort low, high and between: the higher one of a pair sends the offer. */
export const LOW = "1".repeat(64);
export const HIGH = "e".repeat(64);
export const THIRD = "7".repeat(64);

/** Lets fake time pass in steps, so that the promises each step settles run in between. */
export async function flush(ms = 0): Promise<void> {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(ms / 10);
}

/** Fake timers and a fresh fake network for every test of the calling file. */
export function useFakeNetwork(): void {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeWebSocket.reset();
    FakePeerConnection.reset();
  });
  afterEach(() => vi.useRealTimers());
}

/**
 * The core commands two test clients need, over in-memory state: signatures
 * are "sig:<peerId>:<key>", and ciphertext is "v1:" and the hex of the JSON of
 * its context and text, which opens only under that very context (the pair,
 * the direction, the id, the kind; for a group its key, group and sender).
 * Format 0, the hex of "to:<peer>|<text>", opens only from the store. Not
 * cryptography, but every rule the engine relies on holds: a signature binds
 * key and id, a body for the wrong peer, direction, id or kind does not decrypt.
 */
export class FakeCore {
  readonly knownKeys = new Map<string, KnownKeyRow>();
  /** The store's groups, group keys (as stored: at-rest text) and contacts. */
  readonly groups = new Map<
    string,
    {
      id: string;
      name: string;
      members: string[];
      creatorPeerId: string;
      createdAt: number;
      stateGeneration?: number;
      stateSignature?: string;
    }
  >();
  readonly groupKeys = new Map<string, string>();
  readonly contacts = new Map<
    string,
    { peerId: string; displayName: string; addedAt: number; status: string; direction: string }
  >();
  private keysMade = 0;
  readonly stored: Array<{ command: string; args: Record<string, unknown> }> = [];
  readonly failing = new Set<string>();
  /** Texts waiting for a key, as the store keeps them (sealed there; kept across a restart of the page). */
  readonly waiting: Array<{ id: string; target: string; text: string }> = [];
  clock = 1;
  x25519: string | null;

  constructor(
    readonly peerId: string,
    x25519: string | null = `${peerId.slice(0, 2)}`.repeat(32),
    readonly displayName = `user-${peerId[0]}`,
  ) {
    this.x25519 = x25519;
  }

  readonly bridge: CommandBridge = {
    // A failing command rejects, as the host's bridge does.
    call: vi.fn(
      (command: string, args: object = {}) =>
        new Promise<unknown>((resolve) => resolve(this.answer(command, args as Record<string, unknown>))),
    ),
  };

  private answer(command: string, a: Record<string, unknown>): unknown {
    if (this.failing.has(command)) throw new Error(`${command} failed`);
    switch (command) {
      case "get_identity_info":
        return { public_key: this.peerId, fingerprint: this.peerId.slice(-6), display_name: this.displayName };
      case "get_x25519_public_key":
        if (!this.x25519) throw new Error("no key");
        return this.x25519;
      case "db_get_site_id":
        return "5173".repeat(8);
      case "sign_device_proof":
      case "verify_device_proof":
        return deviceProofCommands(this.peerId)[command](a);
      case "sign_group_message":
      case "verify_group_message":
      case "sign_group_state":
      case "verify_group_state":
        return groupSignatureCommands(this.peerId)[command](a);
      case "sign_link_proof":
      case "verify_link_proof":
        return linkProofCommands(this.peerId)[command](a);
      case "sign_relay_challenge":
        return `sig:${String(a.nonceHex)}`;
      case "sign_key_exchange":
        return `sig:${this.peerId}:${String(a.x25519PublicHex)}`;
      case "verify_key_exchange":
        if (typeof a.senderEd25519PubHex !== "string" || a.senderEd25519PubHex.length !== 64) {
          throw new Error("invalid ed25519 public key");
        }
        return a.signatureHex === `sig:${a.senderEd25519PubHex}:${String(a.x25519PublicHex)}`;
      case "db_get_all_known_keys":
        return [...this.knownKeys.values()];
      case "db_get_known_key":
        return this.knownKeys.get(String(a.peerId)) ?? null;
      case "db_save_known_key": {
        const peerId = String(a.peerId);
        const old = this.knownKeys.get(peerId);
        const now = this.clock++;
        this.knownKeys.set(peerId, {
          ...old,
          peerId,
          x25519Public: String(a.x25519Public),
          firstSeen: old?.firstSeen ?? now,
          lastSeen: now,
        });
        return null;
      }
      case "db_update_known_key_display_name":
        return null;
      case "encrypt_for_peer":
        return FakeCore.seal({
          scheme: "peer",
          sender: this.peerId,
          recipient: need(a, "remotePeerId"),
          id: need(a, "messageId"),
          kind: need(a, "kind"),
          text: String(a.plaintext),
        });
      case "decrypt_from_peer": {
        const remote = need(a, "remotePeerId");
        const body = String(a.ciphertextHex);
        if (!body.startsWith("v1:")) {
          if (a.fromStore !== true) throw new Error("decrypt failed: old-format ciphertext refused");
          const [to, ...rest] = unhex(body).split("|");
          // Format 0: either side of the pair opens it, in either direction.
          if (to !== `to:${this.peerId}` && to !== `to:${remote}`) throw new Error("decryption failed");
          return rest.join("|");
        }
        const sender = need(a, "senderPeerId");
        if (sender !== this.peerId && sender !== remote)
          throw new Error("senderPeerId must be the local or the remote PeerId");
        return FakeCore.unseal(body, {
          scheme: "peer",
          sender,
          recipient: sender === remote ? this.peerId : remote,
          id: need(a, "messageId"),
          kind: need(a, "kind"),
        });
      }
      case "generate_group_key":
        return `${this.peerId.slice(0, 4)}${String(++this.keysMade).padStart(60, "0")}`;
      case "encrypt_at_rest":
        return FakeCore.seal({
          scheme: "at-rest",
          sender: this.peerId,
          recipient: "",
          id: need(a, "recordId"),
          kind: need(a, "kind"),
          text: String(a.plaintextHex).toLowerCase(),
        });
      case "decrypt_at_rest": {
        const text = String(a.ciphertextHex);
        // A bare key from before at-rest encryption comes back as it is.
        if (/^[0-9a-fA-F]{64}$/.test(text)) return text.toLowerCase();
        if (text.startsWith("v1:")) {
          return FakeCore.unseal(text, {
            scheme: "at-rest",
            sender: this.peerId,
            recipient: "",
            id: need(a, "recordId"),
            kind: need(a, "kind"),
          });
        }
        const opened = unhex(text);
        if (!opened.startsWith(`rest:${this.peerId}|`)) throw new Error("decrypt failed: aead");
        return opened.slice(`rest:${this.peerId}|`.length);
      }
      case "encrypt_group_message":
        return FakeCore.seal({
          scheme: `group:${need(a, "keyHex").toLowerCase()}`,
          sender: need(a, "senderPeerId"),
          recipient: need(a, "groupId"),
          id: need(a, "messageId"),
          kind: need(a, "kind"),
          text: String(a.plaintext),
        });
      case "decrypt_group_message": {
        const body = String(a.ciphertextHex);
        if (body.startsWith("v1:")) {
          return FakeCore.unseal(body, {
            scheme: `group:${need(a, "keyHex").toLowerCase()}`,
            sender: need(a, "senderPeerId"),
            recipient: need(a, "groupId"),
            id: need(a, "messageId"),
            kind: need(a, "kind"),
          });
        }
        if (a.fromStore !== true) throw new Error("decrypt failed: old-format ciphertext refused");
        const opened = unhex(body);
        const prefix = `group:${String(a.keyHex).toLowerCase()}|`;
        if (!opened.startsWith(prefix)) throw new Error("decrypt failed: aead");
        return opened.slice(prefix.length);
      }
      case "db_get_groups":
        return [...this.groups.values()].map((g) => ({ ...g, members: [...g.members] }));
      case "db_get_all_group_keys":
        return [...this.groupKeys].map(([groupId, symmetricKey]) => ({ groupId, symmetricKey }));
      case "db_get_contacts":
        return [...this.contacts.values()].map((c) => ({ ...c }));
      case "db_get_all_messages":
      case "db_get_all_reactions":
      case "db_get_deleted_message_ids":
      case "db_get_messages_since":
        return [];
      case "db_prune_deleted_ids":
        return 0;
      case "pending_put": {
        const id = need(a, "id");
        if (!this.waiting.some((w) => w.id === id))
          this.waiting.push({ id, target: need(a, "target"), text: need(a, "text") });
        return null;
      }
      case "pending_list":
        return this.waiting.map((w) => ({ ...w }));
      case "pending_take": {
        const ids = new Set(a.ids as string[]);
        this.waiting.splice(0, this.waiting.length, ...this.waiting.filter((w) => !ids.has(w.id)));
        return null;
      }
      default:
        if (command.startsWith("db_")) {
          this.stored.push({ command, args: a });
          this.write(command, a);
          return null;
        }
        throw new Error(`unexpected command ${command}`);
    }
  }

  /** Group and contact writes kept in the tables above, as the store keeps them. */
  private write(command: string, a: Record<string, unknown>): void {
    const text = (k: string) => String(a[k]);
    switch (command) {
      case "db_create_group": {
        const id = text("id");
        const group = this.groups.get(id) ?? {
          id,
          name: text("name"),
          members: [],
          creatorPeerId: typeof a.creatorPeerId === "string" ? a.creatorPeerId : "",
          createdAt: this.clock++,
        };
        for (const m of a.members as string[]) if (!group.members.includes(m)) group.members.push(m);
        this.groups.set(id, group);
        return;
      }
      case "db_save_group_state": {
        const group = this.groups.get(text("groupId"));
        if (group) Object.assign(group, { stateGeneration: a.generation, stateSignature: text("signature") });
        return;
      }
      case "db_remove_group_member": {
        const group = this.groups.get(text("groupId"));
        if (group) group.members = group.members.filter((m) => m !== text("peerId"));
        return;
      }
      case "db_delete_group":
        this.groups.delete(text("id"));
        this.groupKeys.delete(text("id"));
        return;
      case "db_save_group_key":
        this.groupKeys.set(text("groupId"), text("symmetricKey"));
        return;
      case "db_add_contact":
        this.contacts.set(text("peerId"), {
          peerId: text("peerId"),
          displayName: text("displayName"),
          addedAt: this.clock++,
          status: text("status"),
          direction: text("direction"),
        });
        return;
      case "db_update_contact_status": {
        const c = this.contacts.get(text("peerId"));
        if (c) c.status = text("status");
        return;
      }
      case "db_remove_contact":
        this.contacts.delete(text("peerId"));
        return;
    }
  }

  /** The plain text inside a fake ciphertext (either format), whatever its context. */
  static open(ciphertextHex: string): string {
    if (ciphertextHex.startsWith("v1:")) return (JSON.parse(unhex(ciphertextHex.slice(3))) as FakeSealed).text;
    return unhex(ciphertextHex).split("|").slice(1).join("|");
  }

  /** The context a fake ciphertext of format 1 is bound to. */
  static contextOf(ciphertextHex: string): Omit<FakeSealed, "text"> {
    const { text: _text, ...context } = JSON.parse(unhex(ciphertextHex.slice(3))) as FakeSealed;
    return context;
  }

  /** A fake ciphertext of format 1. */
  static seal(sealed: FakeSealed): string {
    return `v1:${hex(JSON.stringify(sealed))}`;
  }

  /** Its text, when it was sealed under exactly `context`. */
  static unseal(ciphertextHex: string, context: Omit<FakeSealed, "text">): string {
    let sealed: FakeSealed;
    try {
      sealed = JSON.parse(unhex(ciphertextHex.slice(3))) as FakeSealed;
    } catch {
      throw new Error("decrypt failed: malformed");
    }
    for (const key of ["scheme", "sender", "recipient", "id", "kind"] as const) {
      if (sealed[key] !== context[key]) throw new Error(`decrypt failed: another ${key}`);
    }
    return sealed.text;
  }
}

/**
 * One test client on `relay`, with its own core, dispatcher and the modules
 * `modules` builds (without it, the modules every session gets by default);
 * its dispatcher bounds what a peer may store by `quota` when one is given.
 *
 * Feature suites run between people who already talk to each other: unless
 * `linkToListed` is false, the client asks for a link to every peer the relay
 * lists, as a user who has each of them in a conversation would. Suites about
 * who gets a link turn that off.
 */
export function fakeClient(
  relay: FakeRelay,
  core: FakeCore,
  modules?: (context: SessionContext) => SessionModule[],
  {
    quota,
    prefs = new MemoryPreferenceStore(),
    linkToListed = true,
  }: { quota?: StoreQuota; prefs?: MemoryPreferenceStore; linkToListed?: boolean } = {},
) {
  const { sink, loggers } = recordingLoggers(prefs);
  const metrics = new Metrics(prefs);
  const dispatcher = new PeerMessageDispatcher({
    rateLimiter: new PeerRateLimiter(metrics),
    quota,
    metrics,
    log: loggers.get("webrtc"),
  });
  const session = createSession({
    bridge: core.bridge,
    prefs,
    loggers,
    metrics,
    WebSocket: relay.WebSocket,
    RTCPeerConnection: FakePeerConnection,
    fetch: vi.fn(),
    geolocation: null,
    defaultRelayUrl: "ws://127.0.0.1:9",
    dispatcher,
    random: () => 0,
    page: null,
    modules,
  });
  if (linkToListed) {
    const asked = new Set<string>();
    session.changes.subscribe(() => {
      for (const peer of session.state.peers) {
        if (asked.has(peer.peerId)) continue;
        asked.add(peer.peerId);
        session.wantLink(peer.peerId, "conversation");
      }
    });
  }
  return { session, sink, metrics, core, prefs };
}
