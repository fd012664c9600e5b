import { describe, expect, it } from "vitest";
import type { ChatModule } from "../messaging/chat";
import type { KeyPinning } from "../messaging/key-pinning";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";

useFakeNetwork();

const KEY = "4b".repeat(32);
const OLD = "0d".repeat(32);

/** A device of `peerId` named `deviceId` (the one sorting first speaks for the identity), started. */
async function device(relay: FakeRelay, core: FakeCore, deviceId: string) {
  const c = fakeClient(relay, core);
  c.prefs.set("tarnwick:device-id", deviceId);
  await c.session.start();
  await flush(100);
  return {
    ...c,
    keys: c.session.feature<KeyPinning>("keyPinning")!,
    chat: c.session.feature<ChatModule>("chat")!,
  };
}

const pin = (core: FakeCore, peerId: string, key: string, lastSeen: number) =>
  core.knownKeys.set(peerId, { peerId, x25519Public: key, firstSeen: lastSeen, lastSeen });

describe("peer keys shared by the devices of one identity", () => {
  it("a device that never linked to a peer takes the key its other device pinned and writes to that peer at once", async () => {
    const relay = new FakeRelay();
    const laptopCore = new FakeCore(HIGH);
    pin(laptopCore, LOW, KEY, 5);
    await device(relay, laptopCore, "a");
    const phone = await device(relay, new FakeCore(HIGH), "b");

    expect(phone.core.knownKeys.get(LOW)?.x25519Public).toBe(KEY);
    expect(phone.session.peerX25519Ref.get(LOW)).toBe(KEY);
    expect(phone.sink.texts("log")).toContain(`[tofu] pinned key for ${LOW.slice(0, 8)}... from own device`);

    // Stored encrypted for the peer (its other device sends it), not held in memory.
    await phone.chat.sendChatMessage(LOW, "from the phone");
    expect(phone.chat.pendingTexts(LOW)).toEqual([]);
    const stored = phone.core.stored.find((s) => s.command === "db_add_message");
    const message = stored?.args.message as { recipientPeerId: string; body: string; encrypted: boolean };
    expect(message).toMatchObject({ recipientPeerId: LOW, encrypted: true });
    expect(FakeCore.open(message.body)).toBe("from the phone");
  });

  it("a key pinned on the device that speaks for the identity reaches its other devices at once", async () => {
    const relay = new FakeRelay();
    await device(relay, new FakeCore(HIGH), "a");
    const phone = await device(relay, new FakeCore(HIGH), "b");
    const peer = await device(relay, new FakeCore(LOW), "p");
    await flush(1000);
    expect(phone.session.connMgr.get(LOW)).toBeUndefined();
    expect(phone.core.knownKeys.get(LOW)?.x25519Public).toBe(peer.core.x25519);
    expect(phone.session.peerX25519Ref.get(LOW)).toBe(peer.core.x25519);
  });

  it.each([
    ["seen later by the other device: warned of and used", 9, { oldKey: OLD, newKey: KEY }, KEY],
    ["seen earlier by the other device: ours is kept", 3, undefined, OLD],
  ])("a key that differs from the one pinned here, %s", async (_what, lastSeenThere, warning, used) => {
    const relay = new FakeRelay();
    const laptopCore = new FakeCore(HIGH);
    pin(laptopCore, LOW, KEY, lastSeenThere);
    const phoneCore = new FakeCore(HIGH);
    pin(phoneCore, LOW, OLD, 5);
    await device(relay, laptopCore, "a");
    const phone = await device(relay, phoneCore, "b");

    expect(phone.keys.keyWarnings.get(LOW)).toEqual(warning);
    expect(phone.session.peerX25519Ref.get(LOW)).toBe(used);
    // The pin changes only when the user acknowledges the warning.
    expect(phone.core.knownKeys.get(LOW)?.x25519Public).toBe(OLD);
    if (warning) {
      await phone.keys.dismissKeyWarning(LOW);
      expect(phone.core.knownKeys.get(LOW)?.x25519Public).toBe(KEY);
    }
  });
});
