import { describe, expect, it, vi } from "vitest";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { wire } from "./envelope";
import { computeSafetyNumber, KEY_EXCHANGE_TIMEOUT_MS, KeyPinning } from "./key-pinning";
import { at } from "../testing/at";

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

describe("key exchange on every link", () => {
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
    expect(c.names).toEqual([[HIGH, "user-e"]]);
    // The key exchange is the first frame each side sends.
    const lowChannel = (c.low.session.connMgr.get(HIGH)!.dataChannel as unknown as { sent: string[] }).sent;
    expect(JSON.parse(at(lowChannel, 0))).toEqual({
      type: "key-exchange",
      x25519PublicKey: c.low.core.x25519,
      signature: `sig:${LOW}:${c.low.core.x25519}`,
      appVersion: "0.4.4",
      v: 1,
    });
    // A second exchange with the same key refreshes lastSeen only.
    const highKey = c.high.core.x25519!;
    c.high.session.sendTo(
      LOW,
      wire({ type: "key-exchange", x25519PublicKey: highKey, signature: `sig:${HIGH}:${highKey}` }),
    );
    await flush();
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

  it("rejects a signature made over another key: nothing entered or pinned, and the link is closed", async () => {
    const highCore = new FakeCore(HIGH);
    const c = clients(new FakeCore(LOW), highCore);
    const sign = highCore.bridge.call.bind(highCore.bridge);
    highCore.bridge.call = vi.fn(async (command: string, args?: object) =>
      command === "sign_key_exchange" ? `sig:${HIGH}:${"99".repeat(32)}` : sign(command, args),
    );
    await link(c);
    expect(c.low.metrics.get("crypto.key_exchange_rejected")).toBeGreaterThanOrEqual(1);
    expect(c.low.sink.texts("warn")).toContain(
      `[crypto] REJECTED X25519 key from ${HIGH.slice(0, 8)}... — invalid signature`,
    );
    expect(c.low.session.peerX25519Ref.has(HIGH)).toBe(false);
    expect(c.low.core.knownKeys.has(HIGH)).toBe(false);
    expect(c.low.sink.texts("warn")).toContain(`[webrtc] closing link to ${HIGH.slice(0, 8)}...: invalid key exchange`);
  });

  it("closes a link whose peer sends no key exchange in time, and its frames are never handled", async () => {
    const c = clients(new FakeCore(LOW), new FakeCore(HIGH), false);
    const typing = vi.fn();
    c.low.session.deps.dispatcher.register("typing", typing);
    await link(c);
    expect(c.low.session.state.connectedPeerIds).toEqual(new Set([HIGH]));
    c.high.session.sendTo(LOW, wire({ type: "typing", isTyping: true }));
    await flush(KEY_EXCHANGE_TIMEOUT_MS);
    expect(typing).not.toHaveBeenCalled();
    expect(c.low.sink.texts("warn")).toContain(
      `[webrtc] closing link to ${HIGH.slice(0, 8)}...: no key exchange in time`,
    );
  });

  it.each([
    ["signing fails", (core: FakeCore) => core.failing.add("sign_key_exchange")],
    ["there is no local key", (core: FakeCore) => (core.x25519 = null)],
  ])("closes the link and tries again when %s", async (_name, breakIt) => {
    const highCore = new FakeCore(HIGH);
    breakIt(highCore);
    const c = clients(new FakeCore(LOW), highCore);
    await link(c);
    expect(c.high.sink.texts("error")[0]).toMatch(
      /^\[crypto\] failed to sign key exchange — skipping \(unsigned keys are a MITM risk\):/,
    );
    expect(c.high.sink.texts("warn")).toContain(
      `[webrtc] closing link to ${LOW.slice(0, 8)}...: own key exchange could not be signed`,
    );
    expect(c.high.sink.texts("log")).toContain(`[webrtc] retrying link to ${LOW.slice(0, 8)}... in 1000 ms`);
    expect(c.low.session.peerX25519Ref.has(HIGH)).toBe(false);
  });

  it("records no version given as a number, but still verifies and pins the key", async () => {
    const c = clients();
    await link(c);
    const frame = wire({
      type: "key-exchange",
      x25519PublicKey: "0c".repeat(32),
      signature: `sig:${HIGH}:${"0c".repeat(32)}`,
      appVersion: 5,
    });
    c.high.session.sendTo(LOW, frame);
    await flush();
    expect(c.low.session.peerX25519Ref.get(HIGH)).toBe("0c".repeat(32));
    expect(c.lowKeys.peerVersions.get(HIGH)).toBe("0.4.4");
  });
});
