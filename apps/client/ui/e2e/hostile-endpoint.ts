import { chromium, type BrowserContext, type Page } from "playwright-core";
import { BROWSER_FLAGS, PEER_LINK_FLAGS } from "./support";

/**
 * WebRTC endpoints of an attacker's own, in a Chromium page: what a hostile
 * relay uses to answer a client's offer itself, or to sit between two
 * clients. Each endpoint has a name; frames it receives on its data channel
 * are recorded, and two endpoints can be bridged so that what one receives
 * the other sends on.
 *
 * Endpoints gather all their candidates before they hand out a description,
 * so a test never has to carry the attacker's candidates in signals.
 */
export interface Endpoints {
  /** Answers `offerSdp` as endpoint `name`; resolves with the answer's SDP. */
  answer(name: string, offerSdp: string): Promise<string>;
  /** Makes an offer (with a data channel as a client's) as endpoint `name`. */
  offer(name: string): Promise<string>;
  /** Takes the answer to endpoint `name`'s offer. */
  accept(name: string, answerSdp: string): Promise<void>;
  /** Adds a candidate the client sent to endpoint `name`. */
  addCandidate(name: string, candidate: Candidate): Promise<void>;
  /** Passes every frame each of the two receives on to the other. */
  bridge(a: string, b: string): Promise<void>;
  /** Sends a frame on endpoint `name`'s data channel once it is open. */
  send(name: string, text: string): Promise<void>;
  /** The frames endpoint `name` has received, in order. */
  received(name: string): Promise<string[]>;
  /** Whether endpoint `name`'s data channel is open. */
  isOpen(name: string): Promise<boolean>;
  close(): Promise<void>;
}

/** The endpoints' side in the page: installed once, driven through `window.__ep`. */
const PAGE_SCRIPT = `
(() => {
  const endpoints = new Map();
  const gathered = (pc) =>
    new Promise((done) => {
      if (pc.iceGatheringState === "complete") return done();
      pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && done());
    });
  const make = (name) => {
    const entry = { pc: new RTCPeerConnection(), channel: null, received: [], forward: null };
    entry.attach = (channel) => {
      entry.channel = channel;
      channel.onmessage = (ev) => {
        const text = String(ev.data);
        entry.received.push(text);
        const other = entry.forward ? endpoints.get(entry.forward) : undefined;
        if (other && other.channel && other.channel.readyState === "open") other.channel.send(text);
      };
    };
    entry.pc.ondatachannel = (ev) => entry.attach(ev.channel);
    endpoints.set(name, entry);
    return entry;
  };
  const get = (name) => {
    const entry = endpoints.get(name);
    if (!entry) throw new Error("no endpoint " + name);
    return entry;
  };
  window.__ep = {
    async answer(name, sdp) {
      const { pc } = make(name);
      await pc.setRemoteDescription({ type: "offer", sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      return pc.localDescription.sdp;
    },
    async offer(name) {
      const entry = make(name);
      entry.attach(entry.pc.createDataChannel("data", { ordered: true }));
      await entry.pc.setLocalDescription(await entry.pc.createOffer());
      await gathered(entry.pc);
      return entry.pc.localDescription.sdp;
    },
    async accept(name, sdp) {
      await get(name).pc.setRemoteDescription({ type: "answer", sdp });
    },
    async addCandidate(name, candidate) {
      await get(name).pc.addIceCandidate(candidate).catch(() => {});
    },
    bridge(a, b) {
      get(a).forward = b;
      get(b).forward = a;
    },
    async send(name, text) {
      const channel = get(name).channel;
      if (!channel) throw new Error("endpoint " + name + " has no channel");
      if (channel.readyState !== "open") await new Promise((open) => channel.addEventListener("open", open, { once: true }));
      channel.send(text);
    },
    received: (name) => (endpoints.has(name) ? [...get(name).received] : []),
    isOpen: (name) => endpoints.has(name) && get(name).channel !== null && get(name).channel.readyState === "open",
  };
})();
`;

type Candidate = { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null };

interface EndpointWindow {
  __ep: {
    answer(name: string, sdp: string): Promise<string>;
    offer(name: string): Promise<string>;
    accept(name: string, sdp: string): Promise<void>;
    addCandidate(name: string, candidate: Candidate): Promise<void>;
    bridge(a: string, b: string): void;
    send(name: string, text: string): Promise<void>;
    received(name: string): string[];
    isOpen(name: string): boolean;
  };
}

export async function startEndpoints(origin: string, profileDir: string): Promise<Endpoints> {
  const context: BrowserContext = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    args: [...BROWSER_FLAGS, ...PEER_LINK_FLAGS],
  });
  // Loopback candidates are gathered only with media permission granted.
  await context.grantPermissions(["camera", "microphone"], { origin });
  const page: Page = context.pages()[0] ?? (await context.newPage());
  await page.goto(origin);
  await page.evaluate(PAGE_SCRIPT);
  await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
  });
  return {
    answer: (name, sdp) =>
      page.evaluate(({ n, s }) => (window as unknown as EndpointWindow).__ep.answer(n, s), { n: name, s: sdp }),
    offer: (name) => page.evaluate((n) => (window as unknown as EndpointWindow).__ep.offer(n), name),
    accept: (name, sdp) =>
      page.evaluate(({ n, s }) => (window as unknown as EndpointWindow).__ep.accept(n, s), { n: name, s: sdp }),
    addCandidate: (name, candidate) =>
      page.evaluate(({ n, c }) => (window as unknown as EndpointWindow).__ep.addCandidate(n, c), {
        n: name,
        c: candidate,
      }),
    bridge: (a, b) =>
      page.evaluate(({ x, y }) => (window as unknown as EndpointWindow).__ep.bridge(x, y), { x: a, y: b }),
    send: (name, text) =>
      page.evaluate(({ n, t }) => (window as unknown as EndpointWindow).__ep.send(n, t), { n: name, t: text }),
    received: (name) => page.evaluate((n) => (window as unknown as EndpointWindow).__ep.received(n), name),
    isOpen: (name) => page.evaluate((n) => (window as unknown as EndpointWindow).__ep.isOpen(n), name),
    async close() {
      await context.close().catch(() => {});
    },
  };
}
