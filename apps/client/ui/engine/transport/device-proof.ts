import type { CommandBridge } from "../core/bridge";
import { cryptoRandomBytes, type RandomBytes } from "../core/random";
import { isRecord } from "../messaging/validators";

/**
 * Proof between devices of one identity. The relay checked each device's
 * login, but a relay is not trusted with what devices replicate: before a
 * device link carries anything, each device proves to the other that it holds
 * the identity's signing key, on this very link.
 *
 *  1. At open each side sends {type: "device-hello", nonce}: 32 fresh random
 *     bytes in hex.
 *  2. On the other's hello, each side sends {type: "device-proof",
 *     signature}: the identity's Ed25519 signature (core command
 *     `sign_device_proof`, which puts its own domain prefix in front) over
 *     `proofText(own role, the other's nonce, own nonce, own DTLS fingerprint,
 *     the other's DTLS fingerprint as seen here)`.
 *  3. Each side checks the other's signature under the identity's `PeerId`
 *     (`verify_device_proof`) over the text the other must have signed.
 *
 * Fresh nonces on both sides stop replays; the role (the offering or the
 * answering side) stops a reflected proof; the DTLS fingerprints of both ends
 * bind the proof to this connection, so a relay that set up a connection of
 * its own with each device and passed the frames between them gets proofs
 * that do not verify. A link is proven once the other's proof verified and
 * our own was sent.
 */

export type DeviceRole = "offerer" | "answerer";

export const DEVICE_HELLO = "device-hello";
export const DEVICE_PROOF = "device-proof";
/** A link whose device has not proven the identity this long after opening is closed. */
export const DEVICE_PROOF_TIMEOUT_MS = 30_000;
const NONCE_BYTES = 32;

const HEX64 = /^[0-9a-f]{64}$/;
const HEX128 = /^[0-9a-fA-F]{128}$/;

function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

function utf8Hex(text: string): string {
  return toHex(new TextEncoder().encode(text));
}

/** The DTLS fingerprint of a session description ("" when it has none), upper-cased. */
export function dtlsFingerprint(sdp: string | undefined | null): string {
  const [, algorithm, value] = /^a=fingerprint:(\S+) (\S+)\s*$/m.exec(sdp ?? "") ?? [];
  return algorithm && value ? `${algorithm.toLowerCase()} ${value.toUpperCase()}` : "";
}

/** The text a device signs (before the core's prefix), in hex. */
export function proofText(
  signerRole: DeviceRole,
  verifierNonce: string,
  signerNonce: string,
  signerFingerprint: string,
  verifierFingerprint: string,
): string {
  return utf8Hex(
    ["tarnwick device link v1", signerRole, verifierNonce, signerNonce, signerFingerprint, verifierFingerprint].join(
      "\n",
    ),
  );
}

export interface DeviceProofDeps {
  bridge: CommandBridge;
  /** The identity's `PeerId`: the key the other device must sign with. */
  peerId: string;
  role: DeviceRole;
  /** DTLS fingerprints of this end and of the other end, as this side's descriptions say. */
  fingerprints(): { local: string; remote: string };
  send(text: string): void;
  randomBytes?: RandomBytes;
}

export type ProofOutcome = "pending" | "proven" | "failed";

/** One side of the proof on one device link. */
export class DeviceProof {
  readonly nonce: string;
  private theirNonce: string | null = null;
  private sentOurs = false;
  private verified = false;
  private outcome: ProofOutcome = "pending";
  /** Why the proof failed, for the log. */
  reason = "";

  constructor(private readonly deps: DeviceProofDeps) {
    const bytes = new Uint8Array(NONCE_BYTES);
    (deps.randomBytes ?? cryptoRandomBytes)(bytes);
    this.nonce = toHex(bytes);
  }

  get state(): ProofOutcome {
    return this.outcome;
  }

  static isProofFrame(type: unknown): boolean {
    return type === DEVICE_HELLO || type === DEVICE_PROOF;
  }

  /** Sends our hello. */
  start(): void {
    this.deps.send(JSON.stringify({ v: 1, type: DEVICE_HELLO, nonce: this.nonce }));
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

  /** Takes a hello or proof frame of the other device; resolves with where the proof stands. */
  async handle(frame: unknown): Promise<ProofOutcome> {
    if (this.outcome !== "pending") return this.outcome;
    if (!isRecord(frame)) return this.fail("malformed frame");
    const { bridge, peerId, role } = this.deps;
    const other: DeviceRole = role === "offerer" ? "answerer" : "offerer";
    if (frame.type === DEVICE_HELLO) {
      if (this.theirNonce !== null) return this.fail("a second hello");
      if (typeof frame.nonce !== "string" || !HEX64.test(frame.nonce)) return this.fail("a malformed nonce");
      if (frame.nonce === this.nonce) return this.fail("our own nonce sent back");
      this.theirNonce = frame.nonce;
      const fp = this.deps.fingerprints();
      let signature: unknown;
      try {
        signature = await bridge.call("sign_device_proof", {
          messageHex: proofText(role, frame.nonce, this.nonce, fp.local, fp.remote),
        });
      } catch (err) {
        return this.fail(`signing failed: ${String(err)}`);
      }
      if (typeof signature !== "string") return this.fail("signing gave no signature");
      if (this.outcome !== "pending") return this.outcome;
      this.deps.send(JSON.stringify({ v: 1, type: DEVICE_PROOF, signature }));
      this.sentOurs = true;
      return this.settle();
    }
    if (frame.type === DEVICE_PROOF) {
      if (this.theirNonce === null) return this.fail("a proof before its hello");
      if (typeof frame.signature !== "string" || !HEX128.test(frame.signature)) return this.fail("a malformed proof");
      const fp = this.deps.fingerprints();
      let valid: unknown;
      try {
        valid = await bridge.call("verify_device_proof", {
          peerId,
          messageHex: proofText(other, this.nonce, this.theirNonce, fp.remote, fp.local),
          signatureHex: frame.signature,
        });
      } catch (err) {
        return this.fail(`verification failed: ${String(err)}`);
      }
      if (valid !== true) return this.fail("a signature that does not verify");
      this.verified = true;
      return this.settle();
    }
    return this.fail("an unexpected frame");
  }
}
