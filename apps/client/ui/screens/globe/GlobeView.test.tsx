// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NetworkTopology } from "../../engine/transport/relay-protocol";
import { PlatformProvider } from "../platform-context";
import { testPlatform } from "../testing/render";
import { FLIGHT_MS, spreadOffsets, type GlobeMarker, type PointOfView } from "./globe-model";
import { BACKGROUND_IDLE_MS, GLOBE_LABEL, GlobeView } from "./GlobeView";
import { MARKER_STYLE_ID, RESTING_CLASS } from "./markers";
import { at } from "../../engine/testing/at";
import { loadGlobe } from "./load-globe";

/** Stands in for the 3-D component: records what the view hands it. */
class FakeGlobe {
  static made: FakeGlobe[] = [];
  settings: Record<string, unknown> = {};
  markers: GlobeMarker[] = [];
  arcs: object[] = [];
  views: PointOfView[] = [];
  makeElement: (d: object) => HTMLElement = () => document.createElement("div");
  destroyed = false;
  paused = false;
  readonly rendererStub = { setPixelRatio: vi.fn(), dispose: vi.fn(), forceContextLoss: vi.fn() };
  readonly controlsStub = { autoRotate: true, enableDamping: false, addEventListener: vi.fn() };

  constructor(readonly container: HTMLElement) {
    FakeGlobe.made.push(this);
    const setters = [
      "backgroundColor",
      "globeImageUrl",
      "showAtmosphere",
      "atmosphereColor",
      "atmosphereAltitude",
      "width",
      "height",
      "htmlAltitude",
    ];
    const accessors = ["arcColor", "arcDashLength", "arcDashGap", "arcStroke", "arcDashAnimateTime"];
    for (const name of [...setters, ...accessors]) {
      (this as unknown as Record<string, (v: unknown) => FakeGlobe>)[name] = (v: unknown) => {
        this.settings[name] = v;
        return this;
      };
    }
  }
  htmlElement(fn: (d: object) => HTMLElement) {
    this.makeElement = fn;
    return this;
  }
  htmlElementsData(d: GlobeMarker[]) {
    this.markers = d;
    return this;
  }
  arcsData(d: object[]) {
    this.arcs = d;
    return this;
  }
  pointOfView(pov?: PointOfView) {
    if (!pov) return this.views.at(-1) ?? { lat: 0, lng: 0, altitude: 2.5 };
    this.views.push(pov);
    return this;
  }
  pauseAnimation() {
    this.paused = true;
    return this;
  }
  resumeAnimation() {
    this.paused = false;
    return this;
  }
  controls() {
    return this.controlsStub;
  }
  renderer() {
    return this.rendererStub;
  }
  _destructor() {
    this.destroyed = true;
  }
}

vi.mock("./load-globe", () => ({
  loadGlobe: vi.fn(() => Promise.resolve({ Globe: FakeGlobe, earthTextureUrl: "/assets/earth.jpg" })),
}));

const OWN = "a".repeat(64);
const BO = "b".repeat(64);
const RELAY = "ws://127.0.0.1:7700";
const topology = (peers: NetworkTopology["peers"] = []): NetworkTopology => ({
  servers: [{ url: RELAY, peerCount: peers.length, geo: { lat: 52.5, lng: 13.4 } }],
  peers,
});
const ownPeer = {
  peerId: OWN,
  displayName: "Ada",
  fingerprint: OWN.slice(-6),
  serverUrl: RELAY,
  geo: { lat: 52, lng: 13 },
};
const hostileName = `<img src=x onerror="window.pwned=1">`;
const otherPeer = {
  peerId: BO,
  displayName: hostileName,
  fingerprint: BO.slice(-6),
  serverUrl: RELAY,
  geo: { lat: 48, lng: 2 },
};

let frames: Array<(t: number) => void> = [];
let now = 0;
/** Runs one display frame `ms` after the last. */
function frame(ms = 16) {
  now += ms;
  const due = frames;
  frames = [];
  for (const f of due) f(now);
}

beforeEach(() => {
  vi.mocked(loadGlobe).mockClear();
  FakeGlobe.made = [];
  frames = [];
  now = 1000;
  vi.stubGlobal("WebGLRenderingContext", function WebGLRenderingContext() {});
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      disconnect() {}
    },
  );
  vi.stubGlobal("requestAnimationFrame", (f: (t: number) => void) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => (frames = []));
  vi.spyOn(performance, "now").mockImplementation(() => now);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function show(t: NetworkTopology, callbacks = { onSelectPeer: vi.fn(), onSelectNode: vi.fn() }, background = false) {
  const { platform } = testPlatform();
  const ui = (next: NetworkTopology) => (
    <PlatformProvider platform={platform}>
      <GlobeView topology={next} localPeerId={OWN} background={background} {...callbacks} />
    </PlatformProvider>
  );
  const result = render(ui(t));
  return { ...result, callbacks, rerender: (next: NetworkTopology) => result.rerender(ui(next)) };
}

async function madeGlobe(): Promise<FakeGlobe> {
  await waitFor(() => expect(FakeGlobe.made).toHaveLength(1));
  return at(FakeGlobe.made, 0);
}

describe("globe view", () => {
  it("creates the globe with its settings and hands it the map's markers and lines", async () => {
    show(topology([ownPeer, otherPeer]));
    expect(screen.getByRole("img", { name: GLOBE_LABEL })).toBeTruthy();
    expect(document.getElementById(MARKER_STYLE_ID)).not.toBeNull();
    const globe = await madeGlobe();
    expect(globe.settings).toMatchObject({
      backgroundColor: "rgba(0,0,0,0)",
      globeImageUrl: "/assets/earth.jpg",
      showAtmosphere: true,
      atmosphereColor: "#334155",
      atmosphereAltitude: 0.15,
      htmlAltitude: 0.01,
    });
    expect(globe.controlsStub).toMatchObject({ autoRotate: false, enableDamping: true });
    expect(globe.markers.map((m) => m.kind)).toEqual(["server", "local-peer", "remote-peer"]);
    expect(globe.arcs).toHaveLength(2);
  });

  it("draws a peer's name in a tooltip as text, never as markup", async () => {
    show(topology([ownPeer, otherPeer]));
    const globe = await madeGlobe();
    const el = globe.makeElement(globe.markers.find((m) => m.kind === "remote-peer")!);
    expect(el.querySelector("img")).toBeNull();
    expect(el.textContent).toBe(`${hostileName} (${BO.slice(-6)})`);
    expect((window as unknown as { pwned?: number }).pwned).toBeUndefined();
  });

  it("opens the node or the conversation of a clicked marker", async () => {
    const { callbacks } = show(topology([ownPeer, otherPeer]));
    const globe = await madeGlobe();
    for (const marker of globe.markers) globe.makeElement(marker).click();
    expect(callbacks.onSelectNode.mock.calls).toEqual([[RELAY]]);
    expect(callbacks.onSelectPeer.mock.calls).toEqual([[OWN], [BO]]);
  });

  it("flies to the own peer once, and a later map redraws without moving the camera", async () => {
    const { rerender } = show(topology([ownPeer]));
    const globe = await madeGlobe();
    frame();
    frame(FLIGHT_MS / 2);
    expect(globe.views.length).toBeGreaterThan(0);
    frame(FLIGHT_MS);
    const { dlat, dlng } = spreadOffsets(OWN);
    expect(globe.views.at(-1)).toEqual({ lat: 52 + dlat, lng: 13 + dlng, altitude: 0.8 });
    const flown = globe.views.length;
    frame();
    expect(frames).toHaveLength(0);

    rerender(topology([ownPeer, otherPeer]));
    await waitFor(() => expect(globe.markers).toHaveLength(3));
    frame();
    frame(FLIGHT_MS);
    expect(globe.views).toHaveLength(flown);
  });

  it("gives no flight when neither the own peer nor its relay has a location", async () => {
    show({ servers: [{ url: RELAY, peerCount: 1, geo: null }], peers: [{ ...ownPeer, geo: null }] });
    const globe = await madeGlobe();
    frame();
    expect(globe.markers).toEqual([]);
    expect(globe.views).toEqual([]);
  });

  it("stops the flight and gives the globe and its drawing context back when removed", async () => {
    const { unmount } = show(topology([ownPeer]));
    const globe = await madeGlobe();
    frame();
    const views = globe.views.length;
    unmount();
    frame();
    expect(globe.views).toHaveLength(views);
    expect(globe.destroyed).toBe(true);
    expect(globe.rendererStub.forceContextLoss).toHaveBeenCalled();
  });

  it("as a background, rests once nothing moves and draws again for the pointer or a new map", async () => {
    const { rerender } = show(topology([{ ...ownPeer, geo: null }]), undefined, true);
    const globe = await madeGlobe();
    const container = screen.getByRole("img", { name: GLOBE_LABEL });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      // The flight to the relay keeps it awake until it has landed.
      vi.advanceTimersByTime(BACKGROUND_IDLE_MS);
      expect(globe.paused).toBe(false);
      frame();
      frame(FLIGHT_MS);
      vi.advanceTimersByTime(BACKGROUND_IDLE_MS);
      expect(globe.paused).toBe(true);
      expect(container.classList.contains(RESTING_CLASS)).toBe(true);

      container.dispatchEvent(new Event("pointermove"));
      expect(globe.paused).toBe(false);
      expect(container.classList.contains(RESTING_CLASS)).toBe(false);
      vi.advanceTimersByTime(BACKGROUND_IDLE_MS);
      expect(globe.paused).toBe(true);

      rerender(topology([ownPeer]));
      expect(globe.paused).toBe(false);
    } finally {
      vi.useRealTimers();
    }
    expect(globe.rendererStub.setPixelRatio).toHaveBeenCalledWith(1);
  });

  it("draws nothing where the page has no WebGL", () => {
    vi.stubGlobal("WebGLRenderingContext", undefined);
    show(topology([ownPeer]));
    // The globe's code is not even fetched, so no globe can come later.
    expect(loadGlobe).not.toHaveBeenCalled();
    expect(FakeGlobe.made).toEqual([]);
    expect(screen.getByRole("img", { name: GLOBE_LABEL }).childElementCount).toBe(0);
  });
});
