import { describe, expect, it } from "vitest";
import { wire } from "../messaging/envelope";
import { FakeCore, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { FakePeerConnection, type FakeDataChannel } from "../testing/fake-rtc";

useFakeNetwork();

/** A relay of its own: logs the victim in like the real one, then injects what the test tells it. */
async function victimOn(relay: FakeRelay, core = new FakeCore(LOW)) {
  const client = fakeClient(relay, core);
  await client.session.start();
  await flush(100);
  const ws = relay.clients.find((c) => c.peerId === core.peerId)!.ws;
  return { ...client, ws };
}

/** The relay's own WebRTC end: offers through the victim's relay connection as `fromPeerId`. */
async function relayEndpoint(relay: FakeRelay, victim: Awaited<ReturnType<typeof victimOn>>, fromPeerId: string) {
  const pc = new FakePeerConnection();
  const channel = pc.createDataChannel("data", { ordered: true }) as FakeDataChannel;
  const received: string[] = [];
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  victim.ws.receive({ type: "signal", fromPeerId, payload: { type: "offer", sdp: offer.sdp } });
  await flush(100);
  const answer = relay.frames.find(
    (f) => f.frame.type === "signal" && (f.frame.payload as { type?: string }).type === "answer",
  );
  if (answer) {
    await pc.setRemoteDescription(answer.frame.payload as { type: "answer"; sdp: string });
    await flush(100);
    const mirror = channel.remote;
    if (mirror) {
      const deliver = mirror.send.bind(mirror);
      mirror.send = (data: string) => {
        received.push(data);
        deliver(data);
      };
    }
  }
  return { pc, channel, received, answered: answer !== undefined };
}

describe("a relay posing as one of the user's own devices", () => {
  it("an offer from the own PeerId that names no device makes no link, and nothing is replicated", async () => {
    const relay = new FakeRelay();
    const victim = await victimOn(relay);
    const attacker = await relayEndpoint(relay, victim, LOW);
    // Whatever got through: reflect the victim's own frames, then ask for the
    // change feed and plant a forged change.
    if (channelOpen(attacker.channel)) {
      for (const text of attacker.received) attacker.channel.send(text);
      attacker.channel.send(wire({ type: "cr-sync-request", siteId: "ab".repeat(16), sinceVersion: 0 }));
      attacker.channel.send(
        wire({
          type: "cr-sync-response",
          changes: [{ table: "messages", pk: "01", cid: "body", val: "forged", colVersion: 1, dbVersion: 1 }],
        }),
      );
      attacker.channel.send(
        wire({ type: "known-keys", keys: [{ peerId: "9".repeat(64), x25519PublicKey: "9".repeat(64), lastSeen: 1 }] }),
      );
      await flush(1000);
    }
    expect(attacker.answered).toBe(false);
    expect(victim.session.connMgr.get(LOW)).toBeUndefined();
    const commands = victim.core.stored.map((s) => s.command);
    expect(commands).not.toContain("db_get_changes_since");
    expect(commands).not.toContain("db_apply_changes");
    expect(victim.core.knownKeys.has("9".repeat(64))).toBe(false);
    expect(victim.sink.texts("warn")).toContain(
      "[webrtc] dropped a offer signal from our own PeerId that names no device",
    );
  });

  it("the own PeerId in an older relay's peer list is offered nothing", async () => {
    const relay = new FakeRelay();
    const victim = await victimOn(relay);
    victim.ws.receive({ type: "peer-joined", peer: { peerId: LOW, fingerprint: LOW.slice(-6), displayName: "me?" } });
    await flush(100);
    expect(victim.session.connMgr.get(LOW)).toBeUndefined();
    expect(relay.frames.some((f) => f.frame.type === "signal")).toBe(false);
  });
});

function channelOpen(channel: FakeDataChannel): boolean {
  return channel.readyState === "open";
}
