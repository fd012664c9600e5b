// The relays a peer knows, told when a link opens.
import { defineFrame, list, text } from "../messaging/frames";

/** Most relay addresses one frame lists. */
export const MAX_KNOWN_SERVERS_PER_FRAME = 100;

export const knownServersFrame = defineFrame({
  type: "known-servers",
  // Each address is checked before it is kept.
  fields: { urls: list(text(), { max: MAX_KNOWN_SERVERS_PER_FRAME }) },
  budget: { burst: 2, perSecond: 0.1 },
  awaited: false,
});
