import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { CommandBridge } from "../core/bridge";
import { linkProofCommands } from "../testing/fake-signatures";
import { LinkProof, dtlsFingerprint, type LinkRole, type ProofOutcome } from "./link-proof";
import { at } from "../testing/at";

const ME = "a".repeat(64);
const OTHER = "b".repeat(64);
const THIRD = "c".repeat(64);
const FP_OFFERER = "sha-256 AA:01";
const FP_ANSWERER = "sha-256 BB:02";
const KEY = (id: string) => id.slice(0, 2).repeat(32);

function bridgeFor(signer: string): CommandBridge {
  const commands: Partial<Record<string, (args?: object) => unknown>> = linkProofCommands(signer);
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
  proof: LinkProof;
  sent: Array<Record<string, unknown>>;
}

interface EndSetup {
  role: LinkRole;
  /** Who this end is and checks the other against. */
  self: string;
  other: string;
  /** Whose key it actually signs with. */
  signer?: string;
  local: string;
  remote: string;
  device?: string;
  expectDevice?: string | null;
}

/** One end of the proof, seeing the given fingerprints. */
function end(setup: EndSetup, randomBytes = counterBytes): End {
  const sent: Array<Record<string, unknown>> = [];
  const proof = new LinkProof({
    bridge: bridgeFor(setup.signer ?? setup.self),
    local: { peerId: setup.self, deviceId: setup.device ?? `dev-${setup.self[0]}` },
    remotePeerId: setup.other,
    remoteDeviceId: setup.expectDevice ?? null,
    role: setup.role,
    facts: { x25519PublicKey: KEY(setup.self), displayName: `user ${setup.self[0]}`, appVersion: "0.4.4" },
    fingerprints: () => ({ local: setup.local, remote: setup.remote }),
    send: (text) => sent.push(JSON.parse(text) as Record<string, unknown>),
    randomBytes,
  });
  return { proof, sent };
}

/** The usual pair: this end offers as ME to OTHER, the other answers, both on one connection. */
const offerer = (over: Partial<EndSetup> = {}) =>
  end({ role: "offerer", self: ME, other: OTHER, local: FP_OFFERER, remote: FP_ANSWERER, ...over });
const answerer = (over: Partial<EndSetup> = {}) =>
  end({ role: "answerer", self: OTHER, other: ME, local: FP_ANSWERER, remote: FP_OFFERER, ...over });

/** Delivers what each side sent to the other (through `tamper`) until nothing moves. */
async function run(
  a: End,
  b: End,
  tamper: (frame: Record<string, unknown>, to: End) => unknown = (f) => f,
): Promise<ProofOutcome[]> {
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
        const frame = at(from.sent, delivered.get(from)!);
        delivered.set(from, delivered.get(from)! + 1);
        await to.proof.handle(tamper(frame, to));
        moved = true;
      }
    }
  }
  return [a.proof.state, b.proof.state];
}

describe("link proof", () => {
  it("two peers on one connection prove their keys, names and versions to each other", async () => {
    const a = offerer();
    const b = answerer();
    expect(await run(a, b)).toEqual(["proven", "proven"]);
    expect(a.sent.map((f) => f.type)).toEqual(["link-hello", "link-proof"]);
    expect(a.proof.peer).toEqual({
      peerId: OTHER,
      deviceId: "dev-b",
      x25519PublicKey: KEY(OTHER),
      displayName: "user b",
      appVersion: "0.4.4",
    });
    expect(b.proof.peer?.x25519PublicKey).toBe(KEY(ME));
  });

  it.each([
    // Someone else's key: the relay let it in under OTHER's id, but it cannot sign as OTHER.
    ["an end that signs with another identity", () => [offerer(), answerer({ signer: THIRD })], "offerer"],
    // A relay holding a connection of its own with each peer, passing the frames between them:
    // each end sees the relay's certificate, so neither proof is about the connection the other sees.
    [
      "frames passed between two connections",
      () => [offerer({ remote: "sha-256 EE:99" }), answerer({ remote: "sha-256 EE:98" })],
      "both",
    ],
    ["two ends that both claim to offer", () => [offerer(), answerer({ role: "offerer" })], "both"],
    // The relay says it links ME with OTHER but hands each the other's proof meant for someone else.
    ["an end that proves itself to a third peer", () => [offerer(), answerer({ other: THIRD })], "both"],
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
      (f: Record<string, unknown>, to: End) => (f.type === "link-hello" ? { ...f, nonce: to.proof.nonce } : f),
      "our own nonce sent back",
    ],
    [
      "a malformed nonce",
      (f: Record<string, unknown>) => (f.type === "link-hello" ? { ...f, nonce: "xyz" } : f),
      "a malformed nonce",
    ],
    [
      "a device id not the one the relay named",
      (f: Record<string, unknown>) => (f.type === "link-hello" ? { ...f, deviceId: "dev-x" } : f),
      "another device than the relay named",
    ],
    [
      "a malformed proof",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { ...f, signature: "00" } : f),
      "a malformed proof",
    ],
    [
      "a version that is not text",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { ...f, appVersion: 5 } : f),
      "a malformed version",
    ],
    [
      "a name over 256 characters",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { ...f, displayName: "n".repeat(257) } : f),
      "a malformed name",
    ],
    [
      "another key than the one signed",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { ...f, x25519PublicKey: "99".repeat(32) } : f),
      "a signature that does not verify",
    ],
    [
      "another name than the one signed",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { ...f, displayName: "the relay says" } : f),
      "a signature that does not verify",
    ],
    [
      "a proof before its hello",
      (f: Record<string, unknown>) =>
        f.type === "link-hello" ? { type: "link-proof", signature: "0".repeat(128) } : f,
      "a proof before its hello",
    ],
    [
      "another frame",
      (f: Record<string, unknown>) => (f.type === "link-proof" ? { type: "cr-sync-request" } : f),
      "an unexpected frame",
    ],
  ])("%s fails the proof of the side that receives it", async (_, tamper, reason) => {
    const a = offerer({ expectDevice: "dev-b" });
    const b = answerer();
    // Only what reaches the offering end is tampered with.
    await run(a, b, (f, to) => (to === a ? tamper(f, a) : f));
    expect(a.proof.state).toBe("failed");
    expect(a.proof.reason).toBe(reason);
  });

  it("a reflected proof fails: an end's own proof does not prove the other end", async () => {
    const a = offerer({ other: ME });
    a.proof.start();
    expect(await a.proof.handle({ type: "link-hello", nonce: "c".repeat(64), deviceId: "x" })).toBe("pending");
    expect(await a.proof.handle(a.sent[1])).toBe("failed");
  });

  it("a replayed proof fails: the proof of an earlier connection names the nonces of that one", async () => {
    // The same two peers, the same connection's fingerprints even: only the nonces are fresh.
    const first = [offerer(), answerer()] as const;
    await run(...first);
    const recorded = first[1].sent;
    const again = offerer();
    again.proof.start();
    await again.proof.handle(recorded[0]);
    expect(await again.proof.handle(recorded[1])).toBe("failed");
    expect(again.proof.reason).toBe("a signature that does not verify");
  });

  it("a connection without DTLS fingerprints proves nothing", async () => {
    const a = offerer({ local: "", remote: "" });
    const b = answerer({ local: "", remote: "" });
    expect(await run(a, b)).toEqual(["failed", "failed"]);
    expect(a.proof.reason).toBe("no DTLS fingerprint on this connection");
  });

  it.each([
    ["v=0\r\na=fingerprint:SHA-256 ab:cd:ef\r\na=setup:actpass\r\n", "sha-256 AB:CD:EF"],
    ["v=0\na=ice-ufrag:x\n", ""],
    [undefined, ""],
  ])("reads the DTLS fingerprint of %j", (sdp, fingerprint) => {
    expect(dtlsFingerprint(sdp)).toBe(fingerprint);
  });
});

describe("link proof against arbitrary frames", () => {
  const hexOf = (n: number) =>
    fc.array(fc.constantFrom(..."0123456789abcdef"), { minLength: n, maxLength: n }).map((d) => d.join(""));
  const frame = fc.oneof(
    fc.anything(),
    fc.record({
      type: fc.constantFrom("link-hello", "link-proof", "key-exchange"),
      nonce: fc.oneof(hexOf(64), fc.string()),
      deviceId: fc.oneof(fc.string(), fc.integer()),
      signature: fc.oneof(hexOf(128), fc.anything()),
      x25519PublicKey: fc.oneof(hexOf(64), fc.anything()),
      displayName: fc.oneof(fc.string(), fc.anything()),
      appVersion: fc.oneof(fc.string({ maxLength: 40 }), fc.anything()),
    }),
  );
  it("never throws and never proves an end that did not sign", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(frame, { maxLength: 6 }), async (frames) => {
        const a = offerer();
        a.proof.start();
        for (const f of frames) await a.proof.handle(f);
        expect(a.proof.state).not.toBe("proven");
        expect(a.proof.peer).toBeNull();
      }),
      { numRuns: 300 },
    );
  });
});
