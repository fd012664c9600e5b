import type { GlobeInstance } from "globe.gl";
// The earth picture ships with the program (NASA's Visible Earth, from
// Debian's xplanet-images); the page may load no images from elsewhere.
import earthTextureUrl from "@earth-texture?url";

export type { GlobeInstance };

/**
 * Fetches the 3-D globe component. Its code (and three.js under it) is a
 * chunk of its own, asked for the first time a globe is shown.
 */
export async function loadGlobe() {
  const { default: Globe } = await import("globe.gl");
  return { Globe, earthTextureUrl };
}
