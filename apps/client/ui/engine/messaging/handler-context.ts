// What a frame handler and a send are given, apart from the dispatcher that runs the
// handlers: the frame definitions (frames.ts) name it, and the dispatcher imports them.
import type { IdentityInfo } from "../core/bridge";
import type { PeerLink } from "../transport/peer-link";
import type { PeerSummary } from "../transport/relay-protocol";
import type { wire } from "./envelope";

/** The link lookup handlers use to reply. */
export interface LinkDirectory {
  get(peerId: string): PeerLink | undefined;
  getConnectedPeerIds(): Set<string>;
  sendTo(peerId: string, text: string): boolean;
}

/** Rebuilt by the session for every frame from its current state. */
export interface HandlerContext {
  connMgr: LinkDirectory;
  identityRef: IdentityInfo | null;
  peerX25519Ref: Map<string, string>;
  crSyncMap: Map<string, unknown>;
  localSiteId: string | null;
  localPeerId: string | null;
  peers: PeerSummary[];
  /**
   * The key of the link the frame came in on, when it is not the sender's id:
   * a link to another device of this identity (replies go there).
   */
  linkKey?: string;
  /**
   * True only for a frame from a link to another device of this identity
   * whose device proved, on that link, that it holds the identity's key. A
   * sender id equal to the own `PeerId` proves nothing: a relay can claim it.
   */
  ownDevice?: boolean;
  /**
   * Every handler is waited for before the dispatch returns: frames that did
   * not come on a link (collected from a mailbox) are handed over one after
   * another, and an edit must find the message before it in the store.
   */
  inOrder?: boolean;
}

/** Passed to send operations. */
export interface SendContext {
  connMgr: LinkDirectory;
  identityRef: IdentityInfo | null;
  peerX25519Ref: Map<string, string>;
  wire: typeof wire;
}
