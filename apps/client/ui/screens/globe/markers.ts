import type { GlobeMarker } from "./globe-model";

export const MARKER_STYLE_ID = "globe-marker-styles";
/** On a globe's container while it draws no frames. */
export const RESTING_CLASS = "globe-resting";

/**
 * Marker and tooltip rules, and the own peer's pulse. Markers are page
 * elements the globe pins to its surface, so plain CSS draws them.
 */
const MARKER_CSS = `
.globe-marker { position: relative; cursor: pointer; pointer-events: auto; }
.globe-marker-server {
  width: 0; height: 0;
  border-left: 6px solid transparent; border-right: 6px solid transparent; border-bottom: 10px solid #22c55e;
  filter: drop-shadow(0 0 4px #22c55e88);
}
.globe-marker-peer {
  width: 8px; height: 8px; box-sizing: border-box; border-radius: 50%;
  background: #3b82f6; border: 1px solid #2563eb; box-shadow: 0 0 4px #3b82f688;
}
/*
 * The own peer's glow swells from the resting 4px to 10px and 20px halfway.
 * The wide glow fades in and out on a layer of its own: an animated shadow
 * would repaint the globe beneath it in every frame, an animated opacity
 * does not.
 */
.globe-marker-local::after {
  content: ""; position: absolute; inset: -1px; border-radius: 50%; pointer-events: none;
  box-shadow: 0 0 10px #3b82f6cc, 0 0 20px #3b82f644;
  opacity: 0; will-change: opacity; animation: globe-pulse 2s ease-in-out infinite;
}
/* A background globe at rest is a still picture: no pulse either. */
.globe-resting .globe-marker-local::after { animation: none; }
@keyframes globe-pulse {
  0%, 100% { opacity: 0; }
  50% { opacity: 1; }
}
.globe-marker-tip {
  position: absolute; left: 50%; bottom: calc(100% + 6px); transform: translateX(-50%);
  white-space: nowrap; pointer-events: none; z-index: 10;
  font: 11px ui-monospace, "JetBrains Mono Variable", monospace; color: #e2e8f0;
  background: #1e293b; border: 1px solid #334155; border-radius: 4px; padding: 2px 6px;
  opacity: 0; transition: opacity 0.15s;
}
.globe-marker:hover .globe-marker-tip { opacity: 1; }
.globe-marker:hover { z-index: 10; }
`;

/** Adds the marker rules to `doc` unless an earlier globe already did. */
export function ensureMarkerStyles(doc: Document): void {
  if (doc.getElementById(MARKER_STYLE_ID)) return;
  const style = doc.createElement("style");
  style.id = MARKER_STYLE_ID;
  style.textContent = MARKER_CSS;
  doc.head.appendChild(style);
}

/**
 * The element drawn for one marker. Labels carry names that peers chose, so
 * they only ever become text nodes: a name that looks like markup shows as
 * the characters it is made of.
 */
export function markerElement(doc: Document, marker: GlobeMarker, onClick: (marker: GlobeMarker) => void): HTMLElement {
  const el = doc.createElement("div");
  el.className =
    marker.kind === "server"
      ? "globe-marker globe-marker-server"
      : `globe-marker globe-marker-peer${marker.kind === "local-peer" ? " globe-marker-local" : ""}`;
  el.dataset.markerId = marker.id;
  const tip = doc.createElement("div");
  tip.className = "globe-marker-tip";
  tip.textContent = marker.label;
  el.appendChild(tip);
  el.addEventListener("click", (event) => {
    event.stopPropagation();
    onClick(marker);
  });
  return el;
}
