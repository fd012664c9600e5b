import { describe, expect, it } from "vitest";
import { CallController } from "../calls/call-controller";
import type { ChatModule } from "../messaging/chat";
import type { GroupsModule } from "../groups/groups";
import { messagingModules, type ConversationsModule } from "../compose/messaging";
import { at } from "../testing/at";
import { FakeMedia } from "../testing/fake-media";
import { FakeCore, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import { FakePeerConnection } from "../testing/fake-rtc";
import { MAX_PROVING_LINKS, OFFER_EVICTS_IDLE_MS } from "./session-controller";

useFakeNetwork();

/** The user under test sorts in the middle, so peers offer from either side of it. */
const ME = "5".repeat(64);
const LOWER = ["1", "2", "3", "4"].map((d) => d.repeat(64));
const HIGHER = ["6", "7", "8", "9"].map((d) => d.repeat(64));

/** A client that asks for no link by itself: who gets one is what these tests check. */
function client(relay: FakeRelay, peerId: string, { maxLinks }: { maxLinks?: number } = {}) {
  const media = new FakeMedia();
  const calls = new CallController(() => media);
  const c = fakeClient(relay, new FakeCore(peerId), (ctx) => [...messagingModules(ctx), calls], {
    linkToListed: false,
  });
  c.session.calls = calls;
  if (maxLinks !== undefined) c.prefs.set("tarnwick:max-links", String(maxLinks));
  const chat = c.session.feature<ChatModule>("chat")!;
  const groups = c.session.feature<GroupsModule>("groups")!;
  const cache = c.session.feature<ConversationsModule>("conversations")!.cache;
  return { ...c, peerId, calls, chat, groups, cache, media };
}
type Client = ReturnType<typeof client>;

/** The peers `c` holds a proven, open link with. */
const linked = (c: Client) => [...c.session.state.connectedPeerIds].sort();
/** Every link `c` keeps, open or not. */
const kept = (c: Client) => [...c.session.connMgr.connections.keys()].sort();

async function online(...clients: Client[]) {
  for (const c of clients) await c.session.start();
  await flush(100);
}

/** Lets `ms` of fake time pass with the relay pinging every client, as the real one does, so none times out. */
async function idle(relay: FakeRelay, ms: number) {
  for (let left = ms; left > 0; left -= 20_000) {
    for (const c of relay.clients) if (c.ws.readyState === 1) c.ws.receive({ type: "ping" });
    await flush(Math.min(20_000, left));
  }
}

/** A stored message between the client and the peer (the conversation exists in the store). */
function storedMessage(c: Client, peerId: string) {
  const m = c.cache.createMessage(c.peerId, "me", peerId, "v1:00", true);
  c.cache.addMessage(m);
  c.cache.markSent(m.id);
}

describe("who gets a link", () => {
  const cases: Array<{ name: string; links: boolean; before?: (me: Client, peer: string) => void }> = [
    { name: "a listed stranger", links: false },
    {
      name: "a contact",
      links: true,
      before: (me, peer) =>
        me.core.contacts.set(peer, {
          peerId: peer,
          displayName: "p",
          addedAt: 1,
          status: "accepted",
          direction: "outgoing",
        }),
    },
    { name: "a peer with a conversation in the store", links: true, before: (me, peer) => storedMessage(me, peer) },
    {
      name: "the peer whose conversation is open",
      links: true,
      before: (me, peer) => me.chat.conversationOpened(peer),
    },
  ];
  for (const { name, links, before } of cases) {
    for (const peerId of [at(LOWER, 0), at(HIGHER, 0)]) {
      const side = peerId < ME ? "sorting before" : "sorting after";
      it(`${name} ${side} the user ${links ? "gets a link, offered by the user" : "gets none, and shows online"}`, async () => {
        const relay = new FakeRelay();
        const me = client(relay, ME);
        const peer = client(relay, peerId);
        before?.(me, peerId);
        await me.session.start();
        await peer.session.start();
        await flush(100);
        expect(linked(me)).toEqual(links ? [peerId] : []);
        // The peer wanted nothing: it took the user's offer.
        expect(linked(peer)).toEqual(links ? [ME] : []);
        const offers = relay.frames.filter(
          (f) => f.frame.type === "signal" && (f.frame.payload as { type: string }).type === "offer",
        );
        expect(offers.map((f) => f.from)).toEqual(links ? [ME] : []);
        // Online either way: the relay lists it.
        expect(me.chat.getPeerPresence(peerId)).not.toBe("offline");
      });
    }
  }

  it("a group member gets a link when there is a key for it, also after coming online", async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME);
    const first = client(relay, at(LOWER, 1));
    const second = client(relay, at(HIGHER, 1));
    await online(me, first);
    expect(linked(me)).toEqual([]);
    const group = await me.groups.createGroup("g", [first.peerId, second.peerId]);
    await flush(100);
    expect(linked(me)).toEqual([first.peerId]);
    expect(first.groups.store.getGroup(group.id)?.members).toContain(second.peerId);
    await online(second);
    expect(linked(me)).toEqual([first.peerId, second.peerId].sort());
    expect(second.groups.store.getGroup(group.id)).toBeDefined();
  });

  it("conversations in the store are linked most recent first, up to the cap", async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME, { maxLinks: 2 });
    const peers = [at(LOWER, 0), at(HIGHER, 0), at(LOWER, 1)].map((id) => client(relay, id));
    // Oldest first: the last one written is the most recent.
    for (const p of peers) {
      storedMessage(me, p.peerId);
      await flush(10);
    }
    await online(...peers);
    await online(me);
    expect(linked(me)).toEqual([at(peers, 1).peerId, at(peers, 2).peerId].sort());
    expect(me.session.linkCounts()).toMatchObject({ links: 2, max: 2 });
  });
});

describe("caps", () => {
  it("opening a conversation at the cap closes the least recently used idle link, and its peer stays online", async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME, { maxLinks: 3 });
    const p1 = client(relay, at(LOWER, 0));
    const p2 = client(relay, at(HIGHER, 0));
    const p3 = client(relay, at(LOWER, 1));
    const p4 = client(relay, at(HIGHER, 1));
    await online(me, p1, p2, p3, p4);
    for (const p of [p1, p2, p3]) {
      me.chat.conversationOpened(p.peerId);
      await flush(1000);
    }
    expect(linked(me)).toEqual([p1.peerId, p2.peerId, p3.peerId].sort());
    // p1 is written to later than p2 was last used; p3 was the open conversation until now.
    await me.chat.sendChatMessage(p1.peerId, "still here");
    await flush(1000);
    me.chat.conversationOpened(p4.peerId);
    await flush(100);
    expect(linked(me)).toEqual([p1.peerId, p3.peerId, p4.peerId].sort());
    expect(me.sink.texts("log")).toContain(
      `[webrtc] closing the idle link to ${p2.peerId.slice(0, 8)}... to make room (the peer stays online)`,
    );
    // Not "peer-left": still listed, still online, nothing counted as closed by the relay.
    expect(me.session.state.peers.map((p) => p.peerId)).toContain(p2.peerId);
    expect(me.chat.getPeerPresence(p2.peerId)).not.toBe("offline");
    expect(me.metrics.get("connections.closed")).toBe(0);
    // The other end wanted nothing of the link: it does not come back.
    await idle(relay, 60_000);
    expect(linked(p2)).toEqual([]);
    expect(kept(me)).toEqual([p1.peerId, p3.peerId, p4.peerId].sort());
  });

  it("a call and the open conversation keep their links; an offer finds no room until the call ends", async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME, { maxLinks: 2 });
    const caller = client(relay, at(LOWER, 0));
    const friend = client(relay, at(HIGHER, 0));
    const stranger = client(relay, at(HIGHER, 2));
    caller.session.wantLink(ME, "conversation");
    await online(me, caller, friend);
    me.chat.conversationOpened(friend.peerId);
    await flush(100);
    expect(linked(me)).toEqual([caller.peerId, friend.peerId].sort());
    await caller.calls.startCall(ME, "audio");
    await flush();
    await me.calls.answerCall();
    await flush(100);
    expect(me.calls.activeCall).toMatchObject({ peerId: caller.peerId, state: "active" });

    // A stranger offers: both links are busy, so the offer is declined, politely and repeatedly.
    stranger.session.wantLink(ME, "conversation");
    await online(stranger);
    await idle(relay, 2 * OFFER_EVICTS_IDLE_MS);
    expect(me.sink.texts("log")).toContain(
      `[webrtc] declined the link offer of ${stranger.peerId.slice(0, 8)}...: 2 links are open and busy`,
    );
    // The stranger is told so, and gives its offer up instead of waiting out its set-up time.
    expect(stranger.sink.texts("log")).toContain(`[webrtc] ${ME.slice(0, 8)}... holds all the links it may`);
    expect(linked(me)).toEqual([caller.peerId, friend.peerId].sort());
    expect(me.calls.activeCall).toMatchObject({ state: "active" });

    // The call ends; once its link has been idle a while, the stranger's next try takes its place.
    me.calls.endCall();
    await flush(100);
    for (let i = 0; i < 8 && !linked(me).includes(stranger.peerId); i++) await idle(relay, OFFER_EVICTS_IDLE_MS);
    expect(linked(me)).toEqual([friend.peerId, stranger.peerId].sort());
    expect(me.session.linkCounts().links).toBeLessThanOrEqual(2);
  });

  it(`at most ${MAX_PROVING_LINKS} links prove themselves at once; the offers past that get through later`, async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME);
    const ids = Array.from({ length: MAX_PROVING_LINKS + 6 }, (_, i) => (0x600 + i).toString(16).padEnd(64, "a"));
    const peers = ids.map((id) => client(relay, id));
    for (const p of peers) p.session.wantLink(ME, "conversation");
    await online(...peers);
    let most = 0;
    me.session.changes.subscribe(() => (most = Math.max(most, me.session.linkCounts().proving)));
    await me.session.start();
    for (let i = 0; i < 20 && linked(me).length < ids.length; i++) await idle(relay, 30_000);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(MAX_PROVING_LINKS);
    expect(linked(me)).toEqual([...ids].sort());
    expect(
      me.sink.texts("log").some((t) => t.includes(`${MAX_PROVING_LINKS} links are still proving themselves`)),
    ).toBe(true);
  });
});

describe("either side offers", () => {
  for (const [first, second] of [
    [at(LOWER, 0), ME],
    [ME, at(LOWER, 0)],
    [ME, at(HIGHER, 0)],
  ] as const) {
    it(`two offers that cross (${first.slice(0, 1)}… asks first) make one link, proven on both sides`, async () => {
      const relay = new FakeRelay();
      const a = client(relay, first);
      const b = client(relay, second);
      await online(a, b);
      a.chat.conversationOpened(second);
      b.chat.conversationOpened(first);
      await flush(100);
      const offers = relay.frames.filter(
        (f) => f.frame.type === "signal" && (f.frame.payload as { type: string }).type === "offer",
      );
      // Both offered: the offers did cross.
      expect(new Set(offers.map((f) => f.from))).toEqual(new Set([first, second]));
      expect(linked(a)).toEqual([second]);
      expect(linked(b)).toEqual([first]);
      expect(kept(a)).toEqual([second]);
      // One connection pair is up; the polite side's own offer was dropped.
      const live = FakePeerConnection.instances.filter((pc) => !pc.closed);
      expect(live).toHaveLength(2);
      expect(live.every((pc) => pc.connected)).toBe(true);
      await a.chat.sendChatMessage(second, "hello");
      await flush(100);
      expect(b.cache.conversationMessages(second, first).map((m) => m.senderPeerId)).toEqual([first]);
    });
  }
});

describe("a message to an online peer without a link", () => {
  for (const peerId of [at(LOWER, 0), at(HIGHER, 0)]) {
    it(`opens one and goes out (peer ${peerId < ME ? "before" : "after"} the user)`, async () => {
      const relay = new FakeRelay();
      const me = client(relay, ME);
      const peer = client(relay, peerId);
      await online(me, peer);
      expect(linked(me)).toEqual([]);
      await me.chat.sendChatMessage(peerId, "first words");
      // Held while the link opens, as for an offline peer.
      expect(me.chat.pendingTexts(peerId)).toEqual(["first words"]);
      await flush(100);
      expect(linked(me)).toEqual([peerId]);
      const got = peer.cache.conversationMessages(peerId, ME);
      expect(got.map((m) => FakeCore.open(m.body))).toEqual(["first words"]);
      const mine = at(me.cache.conversationMessages(ME, peerId), 0);
      expect(me.cache.deliveryStatusOf(mine, ME)).toBe("delivered");
    });
  }

  it("to a peer that is offline waits, and goes out when it comes online", async () => {
    const relay = new FakeRelay();
    const me = client(relay, ME);
    const peer = client(relay, at(HIGHER, 0));
    await online(me);
    await me.chat.sendChatMessage(peer.peerId, "when you are back");
    await idle(relay, 60_000);
    expect(kept(me)).toEqual([]);
    await online(peer);
    expect(peer.cache.conversationMessages(peer.peerId, ME).map((m) => FakeCore.open(m.body))).toEqual([
      "when you are back",
    ]);
  });
});
