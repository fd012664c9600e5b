import type { CommandBridge } from "../core/bridge";
import type { ChatMessage } from "../messaging/conversation-cache";

/**
 * What members sign. A group message is signed by its author, so that a
 * member handing history on cannot put words in another member's mouth; a
 * group's state is signed by its creator, so that nobody else changes who is
 * in it or which key counts.
 *
 * The core puts its own prefix in front of each kind ("tarnwick-group-
 * message-v1:", "tarnwick-group-state-v1:"); the texts below are built here,
 * each field as its UTF-8 length (4 bytes, big-endian) followed by its bytes,
 * so no two different field lists give the same text.
 */
export const GroupSignatureCommand = {
  SignMessage: "sign_group_message",
  VerifyMessage: "verify_group_message",
  SignState: "sign_group_state",
  VerifyState: "verify_group_state",
  SaveState: "db_save_group_state",
} as const;

const SIGNATURE = /^[0-9a-f]{128}$/i;

/** The signed body of a group message: the ciphertext, a dot, the author's signature (128 hex digits). */
const SEPARATOR = ".";

function transcriptHex(fields: readonly string[]): string {
  const encoder = new TextEncoder();
  let out = "";
  for (const field of fields) {
    const bytes = encoder.encode(field);
    out += bytes.length.toString(16).padStart(8, "0");
    for (const b of bytes) out += b.toString(16).padStart(2, "0");
  }
  return out;
}

/** The fields of a group message its author signs. */
export interface SignedGroupFields {
  id: string;
  /** The group's id. */
  recipientPeerId: string;
  senderPeerId: string;
  timestamp: number;
  messageType: string;
  replyTo?: string;
}

/** Id, group, sender, time, ciphertext, kind and reply ("" for none), in this order. */
export function groupMessageText(m: SignedGroupFields, ciphertext: string): string {
  return transcriptHex([
    m.id,
    m.recipientPeerId,
    m.senderPeerId,
    String(m.timestamp),
    ciphertext,
    m.messageType,
    m.replyTo ?? "",
  ]);
}

/**
 * The body split into ciphertext and signature. A body without the separator
 * is from before group messages were signed (`signature` null); one whose
 * tail is not a signature is `malformed`.
 */
export function splitSignedBody(body: string): { ciphertext: string; signature: string | null; malformed: boolean } {
  const at = body.lastIndexOf(SEPARATOR);
  if (at < 0) return { ciphertext: body, signature: null, malformed: false };
  const signature = body.slice(at + 1);
  return { ciphertext: body.slice(0, at), signature, malformed: !SIGNATURE.test(signature) };
}

export function joinSignedBody(ciphertext: string, signature: string): string {
  return `${ciphertext}${SEPARATOR}${signature.toLowerCase()}`;
}

/** The local identity's signed body for a group message with these fields. */
export async function signGroupBody(bridge: CommandBridge, m: SignedGroupFields, ciphertext: string): Promise<string> {
  const signature = await bridge.call(GroupSignatureCommand.SignMessage, {
    messageHex: groupMessageText(m, ciphertext),
  });
  if (typeof signature !== "string" || !SIGNATURE.test(signature))
    throw new Error("sign_group_message gave no signature");
  return joinSignedBody(ciphertext, signature);
}

/**
 * Whether `body` is signed by `m.senderPeerId` for exactly these fields.
 * "unsigned" for a body from before signatures (stored rows stay readable);
 * "invalid" for a bad signature or one that cannot be checked.
 */
export async function checkGroupBody(
  bridge: CommandBridge,
  m: SignedGroupFields,
  body: string,
): Promise<"valid" | "unsigned" | "invalid"> {
  const { ciphertext, signature, malformed } = splitSignedBody(body);
  if (signature === null) return "unsigned";
  if (malformed) return "invalid";
  try {
    const ok = await bridge.call(GroupSignatureCommand.VerifyMessage, {
      peerId: m.senderPeerId,
      messageHex: groupMessageText(m, ciphertext),
      signatureHex: signature,
    });
    return ok === true ? "valid" : "invalid";
  } catch {
    return "invalid";
  }
}

/** Whether a received group message carries its author's valid signature (never true for an unsigned one). */
export async function isSignedByAuthor(bridge: CommandBridge, m: ChatMessage): Promise<boolean> {
  return (await checkGroupBody(bridge, m, m.body)) === "valid";
}

/** A group's state as its creator signs it. */
export interface GroupState {
  id: string;
  name: string;
  creatorPeerId: string;
  members: readonly string[];
  /** The key generation the state goes with: one more on every change by the creator. */
  generation: number;
}

/** Id, name, creator, generation, the number of members, then each member in order. */
export function groupStateText(s: GroupState): string {
  return transcriptHex([s.id, s.name, s.creatorPeerId, String(s.generation), String(s.members.length), ...s.members]);
}

export async function signGroupState(bridge: CommandBridge, s: GroupState): Promise<string> {
  const signature = await bridge.call(GroupSignatureCommand.SignState, { messageHex: groupStateText(s) });
  if (typeof signature !== "string" || !SIGNATURE.test(signature))
    throw new Error("sign_group_state gave no signature");
  return signature.toLowerCase();
}

/** Whether `signature` is the creator's over exactly this state; false for anything that cannot be checked. */
export async function isSignedByCreator(bridge: CommandBridge, s: GroupState, signature: unknown): Promise<boolean> {
  if (typeof signature !== "string" || !SIGNATURE.test(signature)) return false;
  try {
    const ok = await bridge.call(GroupSignatureCommand.VerifyState, {
      peerId: s.creatorPeerId,
      messageHex: groupStateText(s),
      signatureHex: signature,
    });
    return ok === true;
  } catch {
    return false;
  }
}
