import { describe, expect, it, vi } from "vitest";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { wire } from "./envelope";
import { computeSafetyNumber, KEY_EXCHANGE_TIMEOUT_MS, KeyPinning } from "./key-pinning";

useFakeNetwork();

describe("computeSafetyNumber", () => {
  const zeros = "0".repeat(64);
  const effs = "f".repeat(64);
  const up = "0123456789abcdef".repeat(4);
  const down = "fedcba9876543210".repeat(4);
  it.each([
    [zeros, effs, "00000 00000 00000 00000 00000 00000 77215 27775 27775 27775 27775 27775"],
    [effs, zeros, "00000 00000 00000 00000 00000 00000 77215 27775 27775 27775 27775 27775"],
    [up, down, "18345 00291 19085 72487 19553 68715 52954 58320 09430 27484 08690 55288"],
    [down, up, "18345 00291 19085 72487 19553 68715 52954 58320 09430 27484 08690 55288"],
  ])("%s with %s", (a, b, expected) => {
    expect(computeSafetyNumber(a, b)).toBe(expected);
  });

  it("changes when either id changes", () => {
    expect(computeSafetyNumber(up, down)).not.toBe(computeSafetyNumber(up, "fedcba9876543211".repeat(4)));
  });
});

describe("a new display name", () => {
  function person(relay: FakeRelay, peerId: string) {
    const names: Array<[string, string]> = [];
    const core = new FakeCore(peerId);
    const keys = new KeyPinning({ rememberDisplayName: (p, n) => void names.push([p, n]) });
    const client = fakeClient(relay, core, () => [keys]);
    return { ...client, core, keys, names };
  }

  it("reaches the peers linked now by a frame, and those linked later by the proof", async () => {
    const relay = new FakeRelay();
    const [low, high] = [person(relay, LOW), person(relay, HIGH)];
    await low.session.start();
    await high.session.start();
    await flush(100);
    expect(low.names).toEqual([[HIGH, "user-e"]]);

    high.session.setDisplayName("Eve Renamed");
    high.keys.announceDisplayName("Eve Renamed");
    await flush();
    expect(low.names).toEqual([
      [HIGH, "user-e"],
      [HIGH, "Eve Renamed"],
    ]);

    // Someone who links after the change never sees the old name.
    const third = person(relay, THIRD);
    await third.session.start();
    await flush(100);
    const heard = third.names.filter(([p]) => p === HIGH).map(([, n]) => n);
    expect(heard.length).toBeGreaterThan(0);
    expect(new Set(heard)).toEqual(new Set(["Eve Renamed"]));
  });

  it("an empty name is not announced", async () => {
    const relay = new FakeRelay();
    const [low, high] = [person(relay, LOW), person(relay, HIGH)];
    await low.session.start();
    await high.session.start();
    await flush(100);
    const frames = () =>
      (high.session.connMgr.get(LOW)!.dataChannel as unknown as { sent: string[] }).sent.filter((t) =>
        t.includes('"display-name"'),
      );
    high.keys.announceDisplayName("");
    await flush();
    expect(frames()).toEqual([]);
    expect(low.names).toEqual([[HIGH, "user-e"]]);
  });
});

describe("the key proven on every link", () => {
  function clients(lowCore = new FakeCore(LOW), highCore = new FakeCore(HIGH), highPins = true) {
    const relay = new FakeRelay();
    const names: Array<[string, string]> = [];
    const lowKeys = new KeyPinning({ rememberDisplayName: (p, n) => void names.push([p, n]) });
    const highKeys = new KeyPinning();
    const low = fakeClient(relay, lowCore, () => [lowKeys]);
    const high = fakeClient(relay, highCore, () => (highPins ? [highKeys] : []));
    return { relay, low, high, lowKeys, highKeys, names };
  }
  async function link(c: ReturnType<typeof clients>) {
    await c.low.session.start();
    await c.high.session.start();
    await flush(100);
  }
  const sentOn = (c: ReturnType<typeof clients>["low"], peer: string) =>
    (c.session.connMgr.get(peer)!.dataChannel as unknown as { sent: string[] }).sent.map(
      (t) => JSON.parse(t) as Record<string, unknown>,
    );

  it("verifies and pins each side's key on first use, then releases the link's frames", async () => {
    const c = clients();
    await link(c);
    for (const [self, other, keys] of [
      [c.low, c.high, c.lowKeys],
      [c.high, c.low, c.highKeys],
    ] as const) {
      const otherId = other.core.peerId;
      expect(self.session.peerX25519Ref.get(otherId)).toBe(other.core.x25519);
      expect(self.core.knownKeys.get(otherId)).toMatchObject({
        x25519Public: other.core.x25519,
        firstSeen: 1,
        lastSeen: 1,
      });
      expect(keys.isVerified(otherId)).toBe(true);
      expect(keys.peerVersions.get(otherId)).toBe("0.4.4");
      expect(self.metrics.get("crypto.key_exchanges")).toBe(1);
      expect(self.sink.texts()).toEqual(
        expect.arrayContaining([
          `[crypto] verified X25519 key from ${otherId.slice(0, 8)}...`,
          `[tofu] pinned key for ${otherId.slice(0, 8)}...`,
        ]),
      );
      expect(self.session.isHoldingFrames(otherId)).toBe(false);
    }
    expect(c.low.session.state.peerKeyVersion).toBe(1);
    // The name the peer proved on its link.
    expect(c.names).toEqual([[HIGH, "user-e"]]);
    // The proof comes first on every link: a hello, then the proof with the key.
    const [hello, proof] = sentOn(c.low, HIGH);
    expect(hello).toMatchObject({ type: "link-hello", v: 1 });
    expect(proof).toMatchObject({
      type: "link-proof",
      x25519PublicKey: c.low.core.x25519,
      displayName: "user-1",
      appVersion: "0.4.4",
      v: 1,
    });
    // The next link proves the same key again: lastSeen only.
    c.high.session.closeLink(LOW, "test");
    await flush(2000);
    expect(c.lowKeys.isVerified(HIGH)).toBe(true);
    expect(c.low.core.knownKeys.get(HIGH)).toMatchObject({ firstSeen: 1, lastSeen: 2 });
    expect(c.lowKeys.keyWarnings.size).toBe(0);
  });

  it("warns of a changed key, encrypts to the new one at once, and re-pins it when acknowledged", async () => {
    const lowCore = new FakeCore(LOW);
    const old = "0d".repeat(32);
    lowCore.knownKeys.set(HIGH, { peerId: HIGH, x25519Public: old, firstSeen: 0, lastSeen: 0 });
    const c = clients(lowCore);
    await c.low.session.start();
    expect(c.low.session.peerX25519Ref.get(HIGH)).toBe(old);
    await c.high.session.start();
    await flush(100);
    const fresh = c.high.core.x25519!;
    expect(c.lowKeys.keyWarnings.get(HIGH)).toEqual({ oldKey: old, newKey: fresh });
    expect(lowCore.knownKeys.get(HIGH)!.x25519Public).toBe(old);
    expect(c.low.session.peerX25519Ref.get(HIGH)).toBe(fresh);
    expect(c.low.metrics.get("crypto.key_warnings")).toBe(1);
    expect(c.low.sink.texts("warn")).toContain(`[tofu] KEY CHANGED for ${HIGH.slice(0, 8)}...`);

    lowCore.failing.add("db_save_known_key");
    await c.lowKeys.dismissKeyWarning(HIGH);
    expect(c.lowKeys.keyWarnings.has(HIGH)).toBe(true);
    lowCore.failing.clear();
    await c.lowKeys.dismissKeyWarning(HIGH);
    expect(c.lowKeys.keyWarnings.has(HIGH)).toBe(false);
    expect(lowCore.knownKeys.get(HIGH)!.x25519Public).toBe(fresh);
  });

  it("rejects a proof that signs another key: nothing entered or pinned, and the link is closed", async () => {
    const highCore = new FakeCore(HIGH);
    const c = clients(new FakeCore(LOW), highCore);
    const call = highCore.bridge.call.bind(highCore.bridge);
    // The proof is signed over one key and sends another.
    highCore.bridge.call = vi.fn(async (command: string, args?: object) => {
      if (command !== "sign_link_proof") return call(command, args);
      const text = Buffer.from(String((args as { messageHex: string }).messageHex), "hex").toString("utf8");
      const other = text.replace(highCore.x25519!, "99".repeat(32));
      return call(command, { messageHex: Buffer.from(other, "utf8").toString("hex") });
    });
    await link(c);
    expect(c.low.sink.texts("warn")).toContain(
      `[webrtc] closing link to ${HIGH.slice(0, 8)}...: ${HIGH.slice(0, 8)}... failed its link proof (a signature that does not verify)`,
    );
    expect(c.low.session.peerX25519Ref.has(HIGH)).toBe(false);
    expect(c.low.core.knownKeys.has(HIGH)).toBe(false);
    expect(c.lowKeys.isVerified(HIGH)).toBe(false);
  });

  it("closes a link whose peer does not prove itself in time, and its frames are never handled", async () => {
    const highCore = new FakeCore(HIGH);
    const c = clients(new FakeCore(LOW), highCore, false);
    const call = highCore.bridge.call.bind(highCore.bridge);
    // The peer says hello and then never proves anything.
    highCore.bridge.call = vi.fn((command: string, args?: object) =>
      command === "sign_link_proof" ? new Promise<never>(() => {}) : call(command, args),
    );
    const typing = vi.fn();
    c.low.session.deps.dispatcher.register("typing", typing);
    await link(c);
    expect(c.low.session.state.connectedPeerIds).toEqual(new Set());
    c.high.session.connMgr.get(LOW)!.send(wire({ type: "typing", isTyping: true }));
    await flush(KEY_EXCHANGE_TIMEOUT_MS);
    expect(typing).not.toHaveBeenCalled();
    // Both ends give up on the unproven link (whichever timer runs first closes it for both).
    const warned = [...c.low.sink.texts("warn"), ...c.high.sink.texts("warn")];
    expect(warned.some((t) => t.endsWith("did not prove itself in time"))).toBe(true);
    expect(c.low.session.isLinkOpen(HIGH)).toBe(false);
    expect(c.lowKeys.isVerified(HIGH)).toBe(false);
  });

  it.each([
    ["signing fails", (core: FakeCore) => core.failing.add("sign_link_proof")],
    ["there is no local key", (core: FakeCore) => (core.x25519 = null)],
  ])("closes the link and tries again when %s", async (_name, breakIt) => {
    const highCore = new FakeCore(HIGH);
    breakIt(highCore);
    const c = clients(new FakeCore(LOW), highCore);
    await link(c);
    expect(c.high.sink.texts("error")[0]).toMatch(/^\[crypto\] failed to sign link proof — closing the link:/);
    expect(
      c.high.sink.texts("warn").some((t) => t.startsWith(`[webrtc] closing link to ${LOW.slice(0, 8)}...: `)),
    ).toBe(true);
    expect(c.high.sink.texts("log")).toContain(`[webrtc] retrying link to ${LOW.slice(0, 8)}... in 1000 ms`);
    expect(c.low.session.peerX25519Ref.has(HIGH)).toBe(false);
  });
});
