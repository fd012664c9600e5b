// Every frame type a peer may send on a data channel, each defined beside
// the feature that handles it.
import { CALL_FRAMES } from "../calls/call-frames";
import { CONTACT_FRAMES } from "../contacts/contact-frames";
import { FILE_FRAMES } from "../files/file-frames";
import { GROUP_FRAMES } from "../groups/group-frames";
import { MAILBOX_FRAMES } from "../mailbox/mailbox-frames";
import { SYNC_FRAMES } from "../sync/sync-frames";
import { displayNameFrame, keyExchangeFrame } from "../transport/link-proof-frames";
import { knownServersFrame } from "../transport/server-list-frames";
import { TRUST_FRAMES } from "../trust/trust-frames";
import { CHAT_FRAMES } from "./chat-frames";
import type { AnyFrameDefinition } from "./frames";

export const PEER_FRAMES: readonly AnyFrameDefinition[] = [
  ...CHAT_FRAMES,
  ...CONTACT_FRAMES,
  ...GROUP_FRAMES,
  keyExchangeFrame,
  displayNameFrame,
  ...SYNC_FRAMES,
  ...FILE_FRAMES,
  ...CALL_FRAMES,
  knownServersFrame,
  ...MAILBOX_FRAMES,
  ...TRUST_FRAMES,
];

const BY_TYPE: ReadonlyMap<string, AnyFrameDefinition> = new Map(PEER_FRAMES.map((d) => [d.type, d]));

/** The definition of a peer frame type; none for a type no feature defines. */
export function peerFrame(type: string): AnyFrameDefinition | undefined {
  return BY_TYPE.get(type);
}
