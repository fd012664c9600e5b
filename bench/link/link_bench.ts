// Link set-up benchmark: from the offer to the first frame a link may carry,
// on real RTCPeerConnections over loopback in Chromium, for three paths in one
// run (interleaved, so that they share the machine's state):
//
//   open      the data channel is open on both ends: nothing proven
//   exchange  the key exchange of earlier versions: at open each end sends its
//             X25519 key signed by its identity; usable once it sent its own
//             and verified the other's (one one-way trip after open)
//   proof     the link proof (engine/transport/link-proof.ts): at open each end
//             sends a hello with a fresh nonce; on the other's hello it signs
//             the transcript (roles, both ids and device ids, key, name,
//             version, both nonces, both DTLS fingerprints read from the
//             descriptions) and sends its proof; usable once it sent its own
//             and verified the other's (one more one-way trip)
//
// Signatures are Ed25519 in WebCrypto, the algorithm the core signs with; the
// core's bridge round trip is the same for both paths and not part of this.
// Ratios: proof / exchange (goal: at most 1.2) and proof / open.
//
// Usage: node link_bench.js [LINKS]
import { chromium } from "playwright-core";

type Path = "open" | "exchange" | "proof";

/** Runs in the page: one connection set up along `path`; resolves with ms from offer to usable on both ends. */
async function setUp(path: Path): Promise<number> {
  const enc = new TextEncoder();
  const hex = (b: ArrayBuffer | Uint8Array) =>
    [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, "0")).join("");
  const fingerprint = (sdp: string | undefined) =>
    /^a=fingerprint:(\S+) (\S+)\s*$/m.exec(sdp ?? "")?.[0] ?? "";
  type End = {
    pc: RTCPeerConnection;
    key: CryptoKeyPair;
    id: string;
    role: string;
    ch?: RTCDataChannel;
  };
  const end = async (role: string): Promise<End> => ({
    pc: new RTCPeerConnection(),
    key: (await crypto.subtle.generateKey({ name: "Ed25519" }, false, [
      "sign",
      "verify",
    ])) as CryptoKeyPair,
    id: hex(crypto.getRandomValues(new Uint8Array(32))),
    role,
  });
  const a = await end("offerer");
  const b = await end("answerer");
  for (const [x, y] of [
    [a, b],
    [b, a],
  ] as const) {
    x.pc.onicecandidate = (ev) => {
      if (ev.candidate) void y.pc.addIceCandidate(ev.candidate);
    };
  }
  const t0 = performance.now();
  a.ch = a.pc.createDataChannel("data", { ordered: true });
  const bChannel = new Promise<RTCDataChannel>(
    (resolve) => (b.pc.ondatachannel = (ev) => resolve(ev.channel)),
  );
  await a.pc.setLocalDescription(await a.pc.createOffer());
  await b.pc.setRemoteDescription(a.pc.localDescription!);
  await b.pc.setLocalDescription(await b.pc.createAnswer());
  await a.pc.setRemoteDescription(b.pc.localDescription!);
  b.ch = await bChannel;

  const usable = (me: End, other: End) =>
    new Promise<void>((resolve, reject) => {
      const ch = me.ch!;
      const x25519 = hex(crypto.getRandomValues(new Uint8Array(32)));
      const nonce = hex(crypto.getRandomValues(new Uint8Array(32)));
      let theirNonce = "";
      let sent = false;
      let verified = false;
      const settle = () => sent && verified && resolve();
      const sign = async (text: string) =>
        hex(
          await crypto.subtle.sign(
            "Ed25519",
            me.key.privateKey,
            enc.encode(text),
          ),
        );
      const check = async (text: string, sig: string) => {
        const bytes = new Uint8Array(
          sig.match(/../g)!.map((h) => parseInt(h, 16)),
        );
        return crypto.subtle.verify(
          "Ed25519",
          other.key.publicKey,
          bytes,
          enc.encode(text),
        );
      };
      const transcript = (
        signer: End,
        verifier: End,
        key: string,
        vNonce: string,
        sNonce: string,
        signerSdp: RTCSessionDescription | null,
        verifierSdp: RTCSessionDescription | null,
      ) =>
        JSON.stringify([
          "tarnwick link proof v1",
          signer.role,
          signer.id,
          "dev",
          verifier.id,
          "dev",
          key,
          "name",
          "0.4.4",
          vNonce,
          sNonce,
          fingerprint(signerSdp?.sdp),
          fingerprint(verifierSdp?.sdp),
        ]);
      const start = async () => {
        if (path === "open") return resolve();
        if (path === "exchange") {
          ch.send(
            JSON.stringify({
              type: "key-exchange",
              x25519PublicKey: x25519,
              signature: await sign(x25519),
            }),
          );
          sent = true;
          settle();
        } else {
          ch.send(
            JSON.stringify({ type: "link-hello", nonce, deviceId: "dev" }),
          );
        }
      };
      ch.onmessage = async (ev) => {
        const m = JSON.parse(String(ev.data));
        if (m.type === "key-exchange") {
          if (!(await check(m.x25519PublicKey, m.signature)))
            return reject(new Error("bad key exchange"));
          verified = true;
        } else if (m.type === "link-hello") {
          theirNonce = m.nonce;
          const text = transcript(
            me,
            other,
            x25519,
            m.nonce,
            nonce,
            me.pc.localDescription,
            me.pc.remoteDescription,
          );
          ch.send(
            JSON.stringify({
              type: "link-proof",
              x25519PublicKey: x25519,
              displayName: "name",
              appVersion: "0.4.4",
              signature: await sign(text),
            }),
          );
          sent = true;
        } else if (m.type === "link-proof") {
          const text = transcript(
            other,
            me,
            m.x25519PublicKey,
            nonce,
            theirNonce,
            me.pc.remoteDescription,
            me.pc.localDescription,
          );
          if (!(await check(text, m.signature)))
            return reject(new Error("bad link proof"));
          verified = true;
        }
        settle();
      };
      if (ch.readyState === "open") void start();
      else ch.onopen = () => void start();
    });
  await Promise.all([usable(a, b), usable(b, a)]);
  const ms = performance.now() - t0;
  a.pc.close();
  b.pc.close();
  return ms;
}

const median = (xs: number[]) => {
  const s = [...xs].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};

async function main(): Promise<void> {
  const links = Math.max(5, Number(process.argv[2] ?? 40) || 40);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox"],
  });
  try {
    const page = await browser.newPage();
    // WebCrypto wants a secure context: a page answered in-process, nothing leaves the machine.
    await page.route("https://link-bench.invalid/", (route) =>
      route.fulfill({
        status: 200,
        contentType: "text/html",
        body: "<!doctype html><title>link bench</title>",
      }),
    );
    await page.goto("https://link-bench.invalid/");
    const times: Record<Path, number[]> = { open: [], exchange: [], proof: [] };
    const paths: Path[] = ["open", "exchange", "proof"];
    for (let i = 0; i < 3; i++)
      for (const p of paths) await page.evaluate(setUp, p); // warm-up
    for (let i = 0; i < links; i++) {
      for (const p of paths) times[p].push(await page.evaluate(setUp, p));
    }
    const m = Object.fromEntries(
      paths.map((p) => [p, median(times[p])]),
    ) as Record<Path, number>;
    console.log(
      `link set-up, offer to first usable frame on loopback, median of ${links} connections each:`,
    );
    for (const p of paths)
      console.log(`  ${p.padEnd(9)} ${m[p].toFixed(2)} ms`);
    console.log(
      `  proof / exchange  ${(m.proof / m.exchange).toFixed(3)}   (goal: at most 1.2)`,
    );
    console.log(`  proof / open      ${(m.proof / m.open).toFixed(3)}`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.log("link bench: failed:", err instanceof Error ? err.message : err);
});
