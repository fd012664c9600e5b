// The frames that open a peer link (link-proof.ts says what they prove), and
// the one older versions opened it with. The session reads the proof's
// frames before any dispatch; a "key-exchange" is still admitted and
// counted, but nothing handles it.
import { defineFrame, hex, hex64, text } from "../messaging/frames";

/** Longest display name and application version a proof carries (UTF-16 code units). */
export const MAX_PROOF_NAME = 256;
export const MAX_PROOF_VERSION = 32;
/** Longest device id a hello carries. */
export const MAX_PROOF_DEVICE_ID = 64;

export const linkHelloFrame = defineFrame({
  type: "link-hello",
  fields: {
    /** 32 fresh random bytes, in lower-case hex. */
    nonce: hex(64, { lowercase: true }),
    deviceId: text({ max: MAX_PROOF_DEVICE_ID }),
  },
  awaited: true,
});

export const linkProofFrame = defineFrame({
  type: "link-proof",
  fields: {
    /** The identity's Ed25519 signature over the link's transcript. */
    signature: hex(128),
    x25519PublicKey: hex64(),
    displayName: text({ max: MAX_PROOF_NAME }),
    appVersion: text({ max: MAX_PROOF_VERSION }),
  },
  awaited: true,
});

/**
 * The name this end proved on the link, changed while the link is open (the
 * person renamed themselves in settings). It needs no signature of its own:
 * it comes on a link whose proof bound it to the identity and this very
 * connection, as every other frame on it does; the next proof carries it.
 */
export const displayNameFrame = defineFrame({
  type: "display-name",
  fields: { displayName: text({ min: 1, max: MAX_PROOF_NAME }) },
  rate: { perWindow: 5 },
  rejectText: "rejected invalid display-name from",
  awaited: false,
});

/** The proof's frames, which no dispatch handles. */
export const PROOF_FRAMES = [linkHelloFrame, linkProofFrame] as const;

export const keyExchangeFrame = defineFrame({
  type: "key-exchange",
  fields: { x25519PublicKey: hex64(), signature: text({ min: 1 }) },
  budget: { burst: 5, perSecond: 0.5 },
  rejectText: "rejected invalid key-exchange from",
  awaited: true,
});
