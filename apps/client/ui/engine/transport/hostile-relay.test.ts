import { describe, expect, it, vi } from "vitest";
import { wire } from "../messaging/envelope";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { FakePeerConnection, type FakeDataChannel } from "../testing/fake-rtc";
import { at } from "../testing/at";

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
  }
  // What the victim sent on its end of the channel.
  const received = {
    get all(): string[] {
      return channel.remote?.sent ?? [];
    },
  };
  return {
    pc,
    channel,
    get received() {
      return received.all;
    },
    answered: answer !== undefined,
  };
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

/** Two real clients, each on a relay of the attacker's own, which it drives by hand. */
async function pairBehindRelays() {
  const relayHigh = new FakeRelay();
  const relayLow = new FakeRelay();
  const high = await victimOn(relayHigh, new FakeCore(HIGH));
  const low = await victimOn(relayLow, new FakeCore(LOW));
  return { relayHigh, relayLow, high, low };
}

const signalsFrom = (relay: FakeRelay, type: string) =>
  relay.frames
    .filter((f) => f.frame.type === "signal" && (f.frame.payload as { type?: string }).type === type)
    .map((f) => f.frame.payload as { type: "offer" | "answer"; sdp: string; fromDeviceId?: string });

describe("a relay in the middle of two clients", () => {
  it("answers each side with an end of its own and passes the frames between them: neither link is proven", async () => {
    const { relayHigh, relayLow, high, low } = await pairBehindRelays();
    // HIGH is told LOW is online and offers; the relay answers it as LOW.
    high.ws.receive({ type: "peer-joined", peer: { peerId: LOW, fingerprint: LOW.slice(-6), displayName: "low" } });
    await flush(100);
    const offerFromHigh = at(signalsFrom(relayHigh, "offer"), 0);
    const towardHigh = new FakePeerConnection();
    let channelToHigh: FakeDataChannel | null = null;
    towardHigh.ondatachannel = (ev) => (channelToHigh = ev.channel as FakeDataChannel);
    await towardHigh.setRemoteDescription(offerFromHigh);
    const answer = await towardHigh.createAnswer();
    await towardHigh.setLocalDescription(answer);
    // It names the real devices (it saw their ids in their signals): only the connection gives it away.
    const deviceOf = (c: typeof high) => String(c.prefs.get("tarnwick:device-id"));
    high.ws.receive({ type: "signal", fromPeerId: LOW, payload: { ...answer, fromDeviceId: deviceOf(low) } });
    // And offers to LOW as HIGH with a second end.
    const towardLow = new FakePeerConnection();
    const channelToLow = towardLow.createDataChannel("data", { ordered: true }) as FakeDataChannel;
    const offer = await towardLow.createOffer();
    await towardLow.setLocalDescription(offer);
    low.ws.receive({ type: "signal", fromPeerId: HIGH, payload: { ...offer, fromDeviceId: deviceOf(high) } });
    await flush(100);
    await towardLow.setRemoteDescription(at(signalsFrom(relayLow, "answer"), 0));
    await flush(100);
    expect(channelToHigh).not.toBeNull();
    // Every frame each side sends goes on, unchanged, to the other.
    const passed: string[] = [];
    channelToHigh!.onmessage = (ev) => {
      passed.push(String(ev.data));
      channelToLow.send(String(ev.data));
    };
    channelToLow.onmessage = (ev) => {
      passed.push(String(ev.data));
      channelToHigh!.send(String(ev.data));
    };
    // Both links opened before the relay hooked in: hand over the hellos they sent first.
    for (const [from, to] of [
      [channelToHigh!.remote!, channelToLow],
      [channelToLow.remote!, channelToHigh!],
    ] as const)
      for (const text of from.sent) to.send(text);
    await flush(1000);

    // Text written on either side never crosses: the links are not proven.
    high.session.sendTo(LOW, wire({ type: "typing", isTyping: true }));
    low.session.sendTo(HIGH, wire({ type: "typing", isTyping: true }));
    await flush(100);
    expect(
      passed
        .map((t) => (JSON.parse(t) as { type: string }).type)
        .every((t) => t === "link-hello" || t === "link-proof"),
    ).toBe(true);
    for (const [self, other] of [
      [high, LOW],
      [low, HIGH],
    ] as const) {
      expect(self.session.isLinkOpen(other)).toBe(false);
      expect(self.session.peerX25519Ref.has(other)).toBe(false);
      expect(self.core.knownKeys.has(other)).toBe(false);
      expect(
        self.sink.texts("warn").some((t) => t.includes("failed its link proof (a signature that does not verify)")),
      ).toBe(true);
    }
  });
});

describe("a peer that does not prove its link", () => {
  it("and says nothing in time is sent nothing, closed and tried again later, not taken for an older version", async () => {
    const relay = new FakeRelay();
    const victim = await victimOn(relay);
    const silent = await relayEndpoint(relay, victim, HIGH);
    expect(silent.answered).toBe(true);
    victim.session.sendTo(HIGH, wire({ type: "typing", isTyping: true }));
    await flush(11_000);
    expect(silent.received.map((t) => (JSON.parse(t) as { type: string }).type)).toEqual(["link-hello"]);
    expect(victim.session.state.legacyPeerIds.size).toBe(0);
    expect(victim.sink.texts("warn").some((t) => t.includes("did not prove itself in time"))).toBe(true);
  });
});

describe("a peer of an older version", () => {
  it.each([["sends a key exchange instead of a link proof", "sent a key exchange instead of a link proof"]])(
    "that %s is not linked, is sent nothing, and is listed as unverifiable",
    async (_kind, why) => {
      const relay = new FakeRelay();
      const victim = await victimOn(relay);
      const old = await relayEndpoint(relay, victim, HIGH);
      expect(old.answered).toBe(true);
      old.channel.send(wire({ type: "key-exchange", x25519PublicKey: "ee".repeat(32), signature: "ab".repeat(64) }));
      // The victim has something to say to it meanwhile.
      victim.session.sendTo(HIGH, wire({ type: "typing", isTyping: true }));
      await flush(11_000);
      expect(old.received.map((t) => (JSON.parse(t) as { type: string }).type)).toEqual(["link-hello"]);
      expect(victim.session.connMgr.get(HIGH)).toBeUndefined();
      expect(victim.session.state.legacyPeerIds).toEqual(new Set([HIGH]));
      expect(victim.sink.texts("warn")).toContain(
        `[webrtc] ${HIGH.slice(0, 8)}... uses an older version that cannot be verified (${why}) — not linked`,
      );
      // Nor is it answered again while it stays on the relay; once it has left, it may come back.
      const before = FakePeerConnection.instances.length;
      const again = new FakePeerConnection();
      await again.setLocalDescription(await again.createOffer());
      victim.ws.receive({ type: "signal", fromPeerId: HIGH, payload: again.localDescription });
      // (within the relay's silence limit, so that this relay connection stays the one in use)
      await flush(5_000);
      expect(FakePeerConnection.instances).toHaveLength(before + 1);
      expect(victim.session.connMgr.get(HIGH)).toBeUndefined();
      victim.ws.receive({
        type: "peer-joined",
        peer: { peerId: HIGH, fingerprint: HIGH.slice(-6), displayName: "old" },
      });
      await flush();
      expect(victim.session.state.legacyPeerIds).toEqual(new Set([HIGH]));
      victim.ws.receive({ type: "peer-left", peerId: HIGH });
      await flush(100);
      expect(victim.session.state.legacyPeerIds.size).toBe(0);
    },
  );
});

describe("what a relay claims about the user's devices and peers", () => {
  it("a phantom device that sorts first does not make this device stop speaking for the identity", async () => {
    const relay = new FakeRelay();
    const me = await victimOn(relay, new FakeCore(HIGH));
    const peer = await victimOn(relay, new FakeCore(LOW));
    await flush(100);
    expect(me.session.isLinkOpen(LOW)).toBe(true);
    // The relay announces a device of this identity that never proves itself.
    me.ws.receive({ type: "devices", deviceIds: ["0-phantom"] });
    await flush(11_000);
    expect(me.session.isLinkOpen(LOW)).toBe(true);
    expect(peer.session.isLinkOpen(HIGH)).toBe(true);
    expect(me.sink.texts("log")).not.toContain(
      "[webrtc] another device of this identity now speaks for it — leaving its peer links",
    );
  });

  it("a relay-supplied display name never overwrites the name the peer proved on its link", async () => {
    const relay = new FakeRelay();
    const victimCore = new FakeCore(LOW);
    const victim = await victimOn(relay, victimCore);
    const peer = await victimOn(relay, new FakeCore(HIGH, undefined, "honest name"));
    expect(victim.session.isLinkOpen(HIGH)).toBe(true);
    // The relay now lists the peer under a name of its choosing, and the link is made again.
    victim.ws.receive({
      type: "peer-list",
      peers: [{ peerId: HIGH, fingerprint: HIGH.slice(-6), displayName: "the relay's name" }],
    });
    peer.session.closeLink(LOW, "test");
    await flush(2000);
    expect(victim.session.isLinkOpen(HIGH)).toBe(true);
    // eslint-disable-next-line @typescript-eslint/unbound-method -- only the mock's recorded calls are read
    const calls = vi.mocked(victimCore.bridge.call).mock.calls;
    const names = calls
      .filter(([command]) => command === "db_update_known_key_display_name")
      .map(([, args]) => (args as { displayName: string }).displayName);
    expect(names).toEqual(["honest name", "honest name"]);
    void peer;
  });
});
