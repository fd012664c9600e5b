import type { CommandBridge } from "../core/bridge";
import { cryptoRandomBytes, type RandomBytes } from "../core/random";
import { isField } from "../messaging/frames";
import { isRecord } from "../messaging/validators";
import { linkHelloFrame, linkProofFrame } from "./link-proof-frames";

/**
 * The proof that opens every peer link, to another identity or to another
 * device of this one. The relay picks who is connected to whom and could run
 * WebRTC ends of its own; it is trusted with none of that. Before a link
 * carries anything, each end proves, on this very connection, that it holds
 * the key of the `PeerId` it claims, and says which X25519 key it encrypts
 * with:
 *
 *  1. At open each end sends {type: "link-hello", nonce, deviceId}: 32 fresh
 *     random bytes in hex and its own device id.
 *  2. On the other's hello, each end sends {type: "link-proof",
 *     x25519PublicKey, displayName, appVersion, signature}: the identity's
 *     Ed25519 signature (core command `sign_link_proof`, which puts its own
 *     domain prefix in front) over `linkTranscript(...)` with its own role,
 *     both `PeerId`s and device ids, the key, name and version it sends, the
 *     other's nonce and its own, and both DTLS fingerprints of this connection.
 *  3. Each end checks the other's signature under the other's `PeerId`
 *     (`verify_link_proof`) over the transcript the other must have signed,
 *     as this end sees the connection.
 *
 * Fresh nonces on both ends stop replays; the role stops a reflected proof;
 * the DTLS fingerprints bind the proof to this connection, so a relay that
 * answers A's offer as B and B's offer as A with ends of its own, passing
 * the frames between them, gets proofs that do not verify (each side sees
 * the relay's certificate, not the other's). DTLS's own ephemeral key
 * agreement then gives the proven connection forward secrecy. A link is
 * proven once the other's proof verified and our own was sent; until then
 * the session sends and handles nothing else on it.
 */

export type LinkRole = "offerer" | "answerer";

/** The application version every link proof announces. */
export const APP_VERSION = "0.4.4";

export const LINK_HELLO = linkHelloFrame.type;
export const LINK_PROOF = linkProofFrame.type;
/** The frame of older versions, which proved a key without binding it to the connection. */
export const LEGACY_KEY_EXCHANGE = "key-exchange";
/** A link whose other end has not proven itself this long after opening is closed. */
export const LINK_PROOF_TIMEOUT_MS = 10_000;
export { MAX_PROOF_NAME, MAX_PROOF_VERSION } from "./link-proof-frames";
const NONCE_BYTES = 32;
const LABEL = "tarnwick link proof v1";

const hello = linkHelloFrame.fields;
const proof = linkProofFrame.fields;

function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

/** The DTLS fingerprint of a session description ("" when it has none), upper-cased. */
export function dtlsFingerprint(sdp: string | undefined | null): string {
  const [, algorithm, value] = /^a=fingerprint:(\S+) (\S+)\s*$/m.exec(sdp ?? "") ?? [];
  return algorithm && value ? `${algorithm.toLowerCase()} ${value.toUpperCase()}` : "";
}

/** One end as the transcript names it. */
export interface LinkEnd {
  peerId: string;
  deviceId: string;
}

/** What the signing end says about itself in its proof. */
export interface ProvenFacts {
  x25519PublicKey: string;
  displayName: string;
  appVersion: string;
}

/** What this end knows of the other once its proof verified. */
export interface ProvenPeer extends ProvenFacts {
  peerId: string;
  deviceId: string;
}

/**
 * The text an end signs (before the core's prefix), in hex: a JSON array, so
 * that no field can run into the next.
 */
export function linkTranscript(t: {
  signerRole: LinkRole;
  signer: LinkEnd;
  verifier: LinkEnd;
  facts: ProvenFacts;
  verifierNonce: string;
  signerNonce: string;
  signerFingerprint: string;
  verifierFingerprint: string;
}): string {
  const text = JSON.stringify([
    LABEL,
    t.signerRole,
    t.signer.peerId,
    t.signer.deviceId,
    t.verifier.peerId,
    t.verifier.deviceId,
    t.facts.x25519PublicKey.toLowerCase(),
    t.facts.displayName,
    t.facts.appVersion,
    t.verifierNonce,
    t.signerNonce,
    t.signerFingerprint,
    t.verifierFingerprint,
  ]);
  return toHex(new TextEncoder().encode(text));
}

export interface LinkProofDeps {
  bridge: CommandBridge;
  /** This end. */
  local: LinkEnd;
  /** The `PeerId` the other end must sign with. */
  remotePeerId: string;
  /** The other end's device id when this side already knows it (from the relay); its hello must match. */
  remoteDeviceId?: string | null;
  role: LinkRole;
  /** What this end proves about itself. */
  facts: ProvenFacts;
  /** DTLS fingerprints of this end and of the other end, as this side's descriptions say. */
  fingerprints(): { local: string; remote: string };
  send(text: string): void;
  randomBytes?: RandomBytes;
}

export type ProofOutcome = "pending" | "proven" | "failed";

/** One end of the proof on one link. */
export class LinkProof {
  readonly nonce: string;
  private theirNonce: string | null = null;
  private theirDevice: string | null = null;
  private sentOurs = false;
  private verified = false;
  private outcome: ProofOutcome = "pending";
  private proven: ProvenPeer | null = null;
  /** The other end's proof frame has arrived (its check may still be running). */
  proofReceived = false;
  /** Why the proof failed, for the log. */
  reason = "";

  constructor(private readonly deps: LinkProofDeps) {
    const bytes = new Uint8Array(NONCE_BYTES);
    (deps.randomBytes ?? cryptoRandomBytes)(bytes);
    this.nonce = toHex(bytes);
  }

  get state(): ProofOutcome {
    return this.outcome;
  }

  /** The other end, once proven. */
  get peer(): ProvenPeer | null {
    return this.outcome === "proven" ? this.proven : null;
  }

  /** Whether any hello of the other end arrived (an end of an older version sends none). */
  get heardHello(): boolean {
    return this.theirNonce !== null;
  }

  static isProofFrame(type: unknown): boolean {
    return type === LINK_HELLO || type === LINK_PROOF;
  }

  /** Sends our hello. */
  start(): void {
    this.deps.send(linkHelloFrame.encode({ nonce: this.nonce, deviceId: this.deps.local.deviceId }));
  }

  /** Ends the proof as failed (the session gave up on it). */
  abandon(reason: string): void {
    this.fail(reason);
  }

  private fail(reason: string): ProofOutcome {
    if (this.outcome === "pending") {
      this.outcome = "failed";
      this.reason = reason;
    }
    return this.outcome;
  }

  private settle(): ProofOutcome {
    if (this.outcome === "pending" && this.verified && this.sentOurs) this.outcome = "proven";
    return this.outcome;
  }

  private remoteEnd(): LinkEnd {
    return { peerId: this.deps.remotePeerId, deviceId: this.theirDevice ?? "" };
  }

  /** Takes a hello or proof frame of the other end; resolves with where the proof stands. */
  async handle(frame: unknown): Promise<ProofOutcome> {
    if (this.outcome !== "pending") return this.outcome;
    if (!isRecord(frame)) return this.fail("malformed frame");
    const { bridge, role, local, facts } = this.deps;
    const other: LinkRole = role === "offerer" ? "answerer" : "offerer";
    if (frame.type === LINK_HELLO) {
      if (this.theirNonce !== null) return this.fail("a second hello");
      if (!isField(hello.nonce, frame.nonce)) return this.fail("a malformed nonce");
      if (frame.nonce === this.nonce) return this.fail("our own nonce sent back");
      if (!isField(hello.deviceId, frame.deviceId)) {
        return this.fail("a malformed device id");
      }
      const expected = this.deps.remoteDeviceId;
      if (expected != null && frame.deviceId !== expected) return this.fail("another device than the relay named");
      this.theirNonce = frame.nonce;
      this.theirDevice = frame.deviceId;
      const fp = this.deps.fingerprints();
      // Without both certificates the proof would bind nothing of this connection.
      if (fp.local === "" || fp.remote === "") return this.fail("no DTLS fingerprint on this connection");
      let signature: unknown;
      try {
        signature = await bridge.call("sign_link_proof", {
          messageHex: linkTranscript({
            signerRole: role,
            signer: local,
            verifier: this.remoteEnd(),
            facts,
            verifierNonce: frame.nonce,
            signerNonce: this.nonce,
            signerFingerprint: fp.local,
            verifierFingerprint: fp.remote,
          }),
        });
      } catch (err) {
        return this.fail(`signing failed: ${String(err)}`);
      }
      if (typeof signature !== "string") return this.fail("signing gave no signature");
      if (this.outcome !== "pending") return this.outcome;
      this.deps.send(linkProofFrame.encode({ ...facts, signature }));
      this.sentOurs = true;
      return this.settle();
    }
    if (frame.type === LINK_PROOF) {
      this.proofReceived = true;
      if (this.theirNonce === null) return this.fail("a proof before its hello");
      if (!isField(proof.signature, frame.signature)) return this.fail("a malformed proof");
      const { x25519PublicKey, displayName, appVersion } = frame;
      if (!isField(proof.x25519PublicKey, x25519PublicKey)) return this.fail("a malformed key");
      if (!isField(proof.displayName, displayName)) return this.fail("a malformed name");
      if (!isField(proof.appVersion, appVersion)) {
        return this.fail("a malformed version");
      }
      const theirs: ProvenFacts = { x25519PublicKey: x25519PublicKey.toLowerCase(), displayName, appVersion };
      const fp = this.deps.fingerprints();
      if (fp.local === "" || fp.remote === "") return this.fail("no DTLS fingerprint on this connection");
      let valid: unknown;
      try {
        valid = await bridge.call("verify_link_proof", {
          peerId: this.deps.remotePeerId,
          messageHex: linkTranscript({
            signerRole: other,
            signer: this.remoteEnd(),
            verifier: local,
            facts: theirs,
            verifierNonce: this.nonce,
            signerNonce: this.theirNonce,
            signerFingerprint: fp.remote,
            verifierFingerprint: fp.local,
          }),
          signatureHex: frame.signature,
        });
      } catch (err) {
        return this.fail(`verification failed: ${String(err)}`);
      }
      if (valid !== true) return this.fail("a signature that does not verify");
      this.verified = true;
      this.proven = { ...theirs, ...this.remoteEnd() };
      return this.settle();
    }
    return this.fail("an unexpected frame");
  }
}
