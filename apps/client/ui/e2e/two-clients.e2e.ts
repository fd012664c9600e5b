import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPerson, ROOT, startRelay, tempDir, type Person, type RelayProcess } from "./support";

const SHOTS = join(ROOT, "test-artifacts", "e2e", "two-clients");
// A link that cannot form hangs instead of failing: every wait has its own limit.
const LINK_MS = 20_000;

/** What the page keeps for the test; set up by an init script before any page script runs. */
interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: {
      identity: { public_key: string } | null;
      connected: boolean;
      connectedPeerIds: Set<string>;
      peers: { peerId: string }[];
    };
    sendTo(peerId: string, text: string): boolean;
    wantLink(peerId: string, reason: "conversation"): void;
    relay: { disconnect(): void } | null;
    deps: {
      dispatcher: {
        register(type: string, handler: (ctx: unknown, from: string, m: Record<string, unknown>) => void): void;
      };
    };
  };
  __offers: number;
  __received: Array<{ from: string; isTyping: unknown }>;
}

type Client = Person;

function probe(): void {
  const page = window as unknown as PageProbe;
  page.__tarnwickExposeSession = true;
  page.__offers = 0;
  page.__received = [];
  // eslint-disable-next-line @typescript-eslint/unbound-method -- called below on the connection it belongs to
  const createOffer = RTCPeerConnection.prototype.createOffer as (options?: RTCOfferOptions) => Promise<unknown>;
  RTCPeerConnection.prototype.createOffer = function (this: RTCPeerConnection, options?: RTCOfferOptions) {
    page.__offers += 1;
    return createOffer.call(this, options);
  } as typeof RTCPeerConnection.prototype.createOffer;
}

const count = (lines: string[], text: string) => lines.filter((line) => line.includes(text)).length;
const peerRow = (client: Client, peerId: string, link?: "open") =>
  client.page.locator(`[data-peer-id="${peerId}"]${link ? `[data-link="${link}"]` : ""}`);

describe("two clients through a real relay", () => {
  const data = tempDir();
  let relay: RelayProcess;
  const clients: Client[] = [];

  async function openClient(name: string): Promise<Client> {
    const client = await openPerson({
      name,
      relayUrl: relay.url,
      dir: join(data.path, name),
      viewport: { width: 900, height: 600 },
      initScript: probe,
      // This suite asks for its link itself.
      linkToListed: false,
    });
    clients.push(client);
    await client.page.waitForFunction(() => (window as unknown as PageProbe).__tarnwickSession?.state.identity, null, {
      timeout: 30_000,
    });
    await client.page.evaluate(() => {
      const page = window as unknown as PageProbe;
      page.__tarnwickSession!.deps.dispatcher.register("typing", (_ctx, from, m) =>
        page.__received.push({ from, isTyping: m.isTyping }),
      );
    });
    return client;
  }

  /** `from` sends a typing frame to `to` over their link; resolves once `to` has it. */
  async function carries(from: Client, to: Client, isTyping: boolean): Promise<void> {
    const sent = await from.page.evaluate(
      ({ peerId, isTyping }) =>
        (window as unknown as PageProbe).__tarnwickSession!.sendTo(
          peerId,
          JSON.stringify({ type: "typing", isTyping, v: 1 }),
        ),
      { peerId: to.peerId, isTyping },
    );
    expect(sent).toBe(true);
    await to.page.waitForFunction(
      ({ from, isTyping }) =>
        (window as unknown as PageProbe).__received.some((r) => r.from === from && r.isTyping === isTyping),
      { from: from.peerId, isTyping },
      { timeout: 5_000 },
    );
  }

  const relayConnected = (client: Client, connected: boolean) =>
    client.page.waitForFunction(
      (want) => (window as unknown as PageProbe).__tarnwickSession?.state.connected === want,
      connected,
      { timeout: LINK_MS },
    );

  /**
   * Resolves once `self` has logged in to the relay for the `login`-th time
   * and that relay lists `other`. "connected" comes with the socket, before
   * the login; the relay's list, with its ICE servers right after it, comes
   * with the login and replaces the list held from the last relay.
   */
  const listedAfterLogin = (self: Client, other: Client, login: number) =>
    expect
      .poll(
        async () =>
          count(self.logs, "[webrtc] ICE servers updated") >= login &&
          (await self.page.evaluate(
            (peerId) =>
              (window as unknown as PageProbe).__tarnwickSession!.state.peers.some((p) => p.peerId === peerId),
            other.peerId,
          )),
        { timeout: LINK_MS, interval: 100 },
      )
      .toBe(true);

  beforeAll(async () => {
    relay = await startRelay();
  });

  afterAll(async () => {
    for (const client of clients) {
      const { code, stderr } = await client.stop();
      expect(code).toBe(0);
      expect(stderr).not.toContain(client.host.token);
    }
    await relay?.stop();
    data.remove();
  });

  it("link up from the side that asks, carry text, keep the link over a relay restart and close it on peer-left", async () => {
    const [first, second] = [await openClient("ada"), await openClient("bo")];
    const [early, late] = first.peerId < second.peerId ? [first, second] : [second, first];
    // Listed, and no link until one side asks for it.
    await peerRow(late, early.peerId).waitFor({ timeout: LINK_MS });
    expect(await peerRow(late, early.peerId).getAttribute("data-link")).toBe("none");
    await late.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__tarnwickSession!.wantLink(peerId, "conversation"),
      early.peerId,
    );

    // Each lists the other, and the data channel opens on both sides.
    for (const [self, other] of [
      [early, late],
      [late, early],
    ] as const) {
      await peerRow(self, other.peerId).waitFor({ timeout: LINK_MS });
      await peerRow(self, other.peerId, "open").waitFor({ timeout: LINK_MS });
    }
    // Only the side that asked offered.
    expect(await late.page.evaluate(() => (window as unknown as PageProbe).__offers)).toBeGreaterThan(0);
    expect(await early.page.evaluate(() => (window as unknown as PageProbe).__offers)).toBe(0);

    await carries(late, early, true);
    await carries(early, late, true);
    mkdirSync(SHOTS, { recursive: true });
    await early.page.screenshot({ path: join(SHOTS, "linked.png") });

    // The relay goes away and comes back on the same port; the link does not notice.
    const port = relay.port;
    expect(await relay.stop()).toBe(0);
    await Promise.all([relayConnected(early, false), relayConnected(late, false)]);
    relay = await startRelay(port);
    await Promise.all([relayConnected(early, true), relayConnected(late, true)]);
    // Both must be on the new relay's lists before one leaves: a client that
    // leaves before its login completes was never listed, so the other side
    // is told of no "peer-left" and keeps the link, which still works.
    await Promise.all([listedAfterLogin(early, late, 2), listedAfterLogin(late, early, 2)]);
    await carries(late, early, false);
    await carries(early, late, false);
    await peerRow(early, late.peerId, "open").waitFor({ timeout: LINK_MS });

    // The link-open steps ran once on each side, restart included.
    for (const [self, other] of [
      [early, late],
      [late, early],
    ] as const) {
      expect(count(self.logs, `[webrtc] data channel open with ${other.peerId.slice(0, 8)}`)).toBe(1);
    }

    // The later side leaves the relay and touches no link. The relay's
    // "peer-left" makes the other side close the link, and the later side
    // sees its channel closed from the far end.
    await late.page.evaluate(() => (window as unknown as PageProbe).__tarnwickSession!.relay!.disconnect());
    await peerRow(early, late.peerId).waitFor({ state: "detached", timeout: LINK_MS });
    for (const [self, other] of [
      [early, late],
      [late, early],
    ] as const) {
      await self.page.waitForFunction(
        (peerId) => !(window as unknown as PageProbe).__tarnwickSession!.state.connectedPeerIds.has(peerId),
        other.peerId,
        { timeout: LINK_MS },
      );
    }
    expect(count(late.logs, `[webrtc] data channel closed with ${early.peerId.slice(0, 8)}`)).toBe(1);
  }, 120_000);
});
