import { useEffect, useRef } from "react";
import type { NetworkTopology } from "../../engine/transport/relay-protocol";
import { usePlatform } from "../platform-context";
import {
  ARC_STYLES,
  buildGlobeModel,
  currentView,
  FLIGHT_ALTITUDE,
  FLIGHT_MS,
  flightView,
  type GlobeArc,
  type GlobeMarker,
  type PointOfView,
} from "./globe-model";
import { ensureMarkerStyles, markerElement, RESTING_CLASS } from "./markers";
import { loadGlobe, type GlobeInstance } from "./load-globe";

export const GLOBE_LABEL = "Network topology globe showing connected nodes and peers";

/** How long a background globe keeps drawing after the last thing that moved it. */
export const BACKGROUND_IDLE_MS = 2000;

export interface GlobeViewProps {
  topology: NetworkTopology;
  localPeerId: string;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (url: string) => void;
  /**
   * Drawn behind other content: the earth in greyscale, and only while something moves
   * (a flight, the pointer, new data); otherwise the last frame stays and the
   * page's own frames are not held down by the globe's.
   */
  background?: boolean;
}

/** Whether this page can draw WebGL at all (a test's DOM cannot). */
function webglAvailable(): boolean {
  return typeof window !== "undefined" && typeof window.WebGLRenderingContext === "function";
}

/**
 * The relay federation on a rotatable globe. Its 3-D component is fetched the
 * first time a globe mounts; until it arrives (or where WebGL is missing)
 * nothing is drawn in its place.
 */
export function GlobeView({ topology, localPeerId, onSelectPeer, onSelectNode, background = false }: GlobeViewProps) {
  const { loggers } = usePlatform();
  const containerRef = useRef<HTMLDivElement>(null);
  const props = useRef({ topology, localPeerId, onSelectPeer, onSelectNode });
  props.current = { topology, localPeerId, onSelectPeer, onSelectNode };
  // Filled in once the globe exists: shows the latest props on it.
  const showRef = useRef<(() => void) | null>(null);

  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    ensureMarkerStyles(document);
    if (!webglAvailable()) return;
    const log = loggers.get("app");
    let unmounted = false;
    let globe: GlobeInstance | null = null;
    let flown = false;
    let flightFrame = 0;
    let flying = false;
    let idleTimer: ReturnType<typeof setTimeout> | undefined;
    let resizeObserver: ResizeObserver | null = null;

    // A background globe draws while something moves, then rests on its last frame.
    // Resting includes the own marker's pulse: without a GPU, any animation
    // over the globe makes the browser compose the whole picture anew in
    // every frame.
    const wake = () => {
      if (!globe || !background) return;
      globe.resumeAnimation();
      container.classList.remove(RESTING_CLASS);
      clearTimeout(idleTimer);
      idleTimer = setTimeout(function rest() {
        if (flying) {
          idleTimer = setTimeout(rest, BACKGROUND_IDLE_MS);
        } else if (globe) {
          globe.pauseAnimation();
          container.classList.add(RESTING_CLASS);
        }
      }, BACKGROUND_IDLE_MS);
    };

    const flyTo = (g: GlobeInstance, target: PointOfView) => {
      flown = true;
      flying = true;
      const from = currentView(g.pointOfView());
      const started = performance.now();
      const step = (now: number) => {
        if (unmounted) return;
        const elapsed = now - started;
        g.pointOfView(flightView(from, target, elapsed), 0);
        if (elapsed < FLIGHT_MS) {
          flightFrame = requestAnimationFrame(step);
        } else {
          flying = false;
          wake();
        }
      };
      flightFrame = requestAnimationFrame(step);
      wake();
    };

    const show = () => {
      if (!globe) return;
      const { topology: t, localPeerId: own } = props.current;
      const model = buildGlobeModel(t, own);
      globe.htmlElementsData(model.markers).arcsData(model.arcs);
      if (model.localGeo && !flown) flyTo(globe, { ...model.localGeo, altitude: FLIGHT_ALTITUDE });
      wake();
    };

    const onMarkerClick = (marker: GlobeMarker) => {
      if (marker.kind === "server") props.current.onSelectNode(marker.targetId);
      else props.current.onSelectPeer(marker.targetId);
    };

    loadGlobe()
      .then(({ Globe, earthTextureUrl }) => {
        if (unmounted) return;
        const g = new Globe(container, { animateIn: false })
          .backgroundColor("rgba(0,0,0,0)")
          .globeImageUrl(earthTextureUrl)
          .showAtmosphere(true)
          .atmosphereColor("#334155")
          .atmosphereAltitude(0.15)
          .width(container.clientWidth)
          .height(container.clientHeight)
          .htmlAltitude(0.01)
          .htmlElement((d: object) => markerElement(document, d as GlobeMarker, onMarkerClick))
          .arcColor((d: object) => {
            const c = ARC_STYLES[(d as GlobeArc).kind].color;
            return [c, c];
          })
          .arcDashLength((d: object) => ARC_STYLES[(d as GlobeArc).kind].dashLength)
          .arcDashGap((d: object) => ARC_STYLES[(d as GlobeArc).kind].dashGap)
          .arcStroke((d: object) => ARC_STYLES[(d as GlobeArc).kind].stroke)
          .arcDashAnimateTime((d: object) => ARC_STYLES[(d as GlobeArc).kind].dashAnimateMs);
        globe = g;
        const controls = g.controls();
        controls.autoRotate = false;
        controls.enableDamping = true;
        if (background) {
          // Behind other content one pixel per pixel is enough.
          g.renderer().setPixelRatio(1);
          controls.addEventListener("start", wake);
          controls.addEventListener("change", wake);
          container.addEventListener("pointermove", wake);
          container.addEventListener("wheel", wake, { passive: true });
        }
        resizeObserver = new ResizeObserver(() => {
          g.width(container.clientWidth).height(container.clientHeight);
          wake();
        });
        resizeObserver.observe(container);
        showRef.current = show;
        show();
      })
      .catch((error: unknown) => log.error("the globe could not be drawn:", error));

    return () => {
      unmounted = true;
      showRef.current = null;
      cancelAnimationFrame(flightFrame);
      clearTimeout(idleTimer);
      resizeObserver?.disconnect();
      container.removeEventListener("pointermove", wake);
      container.removeEventListener("wheel", wake);
      if (globe) {
        const renderer = globe.renderer();
        globe._destructor();
        renderer.dispose();
        // Each mount makes a new WebGL context; give this one back at once.
        renderer.forceContextLoss();
        globe = null;
      }
      container.replaceChildren();
    };
  }, [background, loggers]);

  // Callbacks are read through `props` when a marker is clicked, so only a
  // new map or identity redraws the markers and lines.
  useEffect(() => {
    showRef.current?.();
  }, [topology, localPeerId]);

  return (
    <div
      ref={containerRef}
      role="img"
      aria-label={GLOBE_LABEL}
      data-testid="network-globe"
      // As a background the earth and its lines turn grey; the markers keep their colours so they stay findable.
      className={
        background
          ? "h-full min-h-[400px] w-full overflow-hidden [&_canvas]:grayscale"
          : "h-full min-h-[400px] w-full overflow-hidden"
      }
    />
  );
}
