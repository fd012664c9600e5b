import { describe, expect, it } from "vitest";
import type { CommandBridge } from "../core/bridge";
import { deviceProofCommands } from "../testing/fake-signatures";
import { DeviceProof, dtlsFingerprint, type DeviceRole, type ProofOutcome } from "./device-proof";
import { at } from "../testing/at";

const ME = "a".repeat(64);
const OTHER = "b".repeat(64);
const FP_OFFERER = "sha-256 AA:01";
const FP_ANSWERER = "sha-256 BB:02";

function bridgeFor(signer: string): CommandBridge {
  const commands: Partial<Record<string, (args?: object) => unknown>> = deviceProofCommands(signer);
  // A failing command rejects, as the host's bridge does.
  return {
    call: (command, args) =>
      new Promise((resolve) => {
        const answer = commands[command];
        if (!answer) throw new Error(`unexpected command ${command}`);
        resolve(answer(args));
      }),
  };
}

let seed = 0;
const counterBytes = (bytes: Uint8Array) => {
  seed += 1;
  bytes.fill(seed);
};

interface End {
  proof: DeviceProof;
  sent: unknown[];
  outcomes: ProofOutcome[];
}

/** One side of the proof: signs as `signer`, checks against `ME`, sees the given fingerprints. */
function end(role: DeviceRole, signer: string, local: string, remote: string, randomBytes = counterBytes): End {
  const sent: unknown[] = [];
  const proof = new DeviceProof({
    bridge: bridgeFor(signer),
    peerId: ME,
    role,
    fingerprints: () => ({ local, remote }),
    send: (text) => sent.push(JSON.parse(text)),
    randomBytes,
  });
  return { proof, sent, outcomes: [] };
}

/** Delivers what each side sent to the other (through `tamper`) until nothing moves. */
async function run(a: End, b: End, tamper: (frame: unknown, to: End) => unknown = (f) => f): Promise<void> {
  a.proof.start();
  b.proof.start();
  const delivered = new Map<End, number>([
    [a, 0],
    [b, 0],
  ] as const);
  for (let moved = true; moved;) {
    moved = false;
    for (const [from, to] of [
      [a, b],
      [b, a],
    ] as const) {
      while (delivered.get(from)! < from.sent.length) {
        const frame = from.sent[delivered.get(from)!];
        delivered.set(from, delivered.get(from)! + 1);
        to.outcomes.push(await to.proof.handle(tamper(frame, to)));
        moved = true;
      }
    }
  }
}

describe("device proof", () => {
  it("two devices of the identity on one connection prove it to each other", async () => {
    const a = end("offerer", ME, FP_OFFERER, FP_ANSWERER);
    const b = end("answerer", ME, FP_ANSWERER, FP_OFFERER);
    await run(a, b);
    expect([a.proof.state, b.proof.state]).toEqual(["proven", "proven"]);
    expect(a.sent.map((f) => (f as { type: string }).type)).toEqual(["device-hello", "device-proof"]);
  });

  it.each([
    [
      "a device of another identity",
      () => [end("offerer", ME, FP_OFFERER, FP_ANSWERER), end("answerer", OTHER, FP_ANSWERER, FP_OFFERER)],
      "answerer",
    ],
    // A relay holding a connection of its own with each device: each sees the relay's fingerprint.
    [
      "frames passed between two connections",
      () => [end("offerer", ME, FP_OFFERER, "sha-256 EE:99"), end("answerer", ME, FP_ANSWERER, "sha-256 EE:98")],
      "both",
    ],
    [
      "two ends that both claim to offer",
      () => [end("offerer", ME, FP_OFFERER, FP_ANSWERER), end("offerer", ME, FP_ANSWERER, FP_OFFERER)],
      "both",
    ],
  ] as const)("%s: the proof fails", async (_, make, failing) => {
    const ends = make();
    const [a, b] = [at(ends, 0), at(ends, 1)];
    await run(a, b);
    const states = [a.proof.state, b.proof.state];
    if (failing === "both") expect(states).toEqual(["failed", "failed"]);
    else expect(states).toEqual(["failed", "proven"]);
    expect(a.proof.reason).toBe("a signature that does not verify");
  });

  it.each([
    [
      "our own nonce sent back",
      (f: Record<string, unknown>, to: End) => (f.type === "device-hello" ? { ...f, nonce: to.proof.nonce } : f),
      "our own nonce sent back",
    ],
    [
      "a malformed nonce",
      (f: Record<string, unknown>) => (f.type === "device-hello" ? { ...f, nonce: "xyz" } : f),
      "a malformed nonce",
    ],
    [
      "a malformed proof",
      (f: Record<string, unknown>) => (f.type === "device-proof" ? { ...f, signature: "00" } : f),
      "a malformed proof",
    ],
    [
      "a proof before its hello",
      (f: Record<string, unknown>) =>
        f.type === "device-hello" ? { type: "device-proof", signature: "0".repeat(128) } : f,
      "a proof before its hello",
    ],
    [
      "another frame",
      (f: Record<string, unknown>) => (f.type === "device-proof" ? { type: "cr-sync-request" } : f),
      "an unexpected frame",
    ],
  ])("%s fails the proof of the side that receives it", async (_, tamper, reason) => {
    const a = end("offerer", ME, FP_OFFERER, FP_ANSWERER);
    const b = end("answerer", ME, FP_ANSWERER, FP_OFFERER);
    // Only what reaches the offering end is tampered with.
    await run(a, b, (f, to) => (to === a ? tamper(f as Record<string, unknown>, a) : f));
    expect(a.proof.state).toBe("failed");
    expect(a.proof.reason).toBe(reason);
  });

  it("a reflected proof fails: an end's own proof does not prove the other end", async () => {
    const a = end("offerer", ME, FP_OFFERER, FP_ANSWERER);
    a.proof.start();
    // A fresh nonce from "the other side", then a's own proof handed back to it.
    expect(await a.proof.handle({ type: "device-hello", nonce: "c".repeat(64) })).toBe("pending");
    const own = a.sent[1] as Record<string, unknown>;
    expect(await a.proof.handle(own)).toBe("failed");
  });

  it.each([
    ["v=0\r\na=fingerprint:SHA-256 ab:cd:ef\r\na=setup:actpass\r\n", "sha-256 AB:CD:EF"],
    ["v=0\na=ice-ufrag:x\n", ""],
    [undefined, ""],
  ])("reads the DTLS fingerprint of %j", (sdp, fingerprint) => {
    expect(dtlsFingerprint(sdp)).toBe(fingerprint);
  });
});
