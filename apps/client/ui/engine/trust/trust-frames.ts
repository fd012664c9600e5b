// The frame the devices of one identity keep their block lists in step with.
import { MAX_CONTACT_DISPLAY_NAME } from "../messaging/envelope";
import { bool, defineFrame, hex, int, list, record, text } from "../messaging/frames";

/** Block and unblock decisions per frame; a longer list goes in several. */
export const MAX_BLOCK_DECISIONS_PER_FRAME = 256;

/**
 * Blocks and unblocks, each with when it was decided: sent to the other
 * devices of this identity when the user decides, and the whole list when a
 * device proves the identity on its link. Only a device that proved the identity on its link may
 * send it, since it makes this side refuse (or take again) a peer's links.
 */
export const blockListFrame = defineFrame({
  type: "block-list",
  fields: {
    decisions: list(
      record({
        peerId: hex(64, { lowercase: true }),
        blocked: bool(),
        at: int({ min: 0 }),
        name: text({ max: MAX_CONTACT_DISPLAY_NAME }),
      }),
      { min: 1, max: MAX_BLOCK_DECISIONS_PER_FRAME },
    ),
  },
  origin: "own-device",
  // The whole list once a device link is proven (at most 20 frames), then one per decision the user takes.
  rate: { perWindow: 32 },
  rejectText: "rejected invalid block-list from",
  awaited: true,
});

export const TRUST_FRAMES = [blockListFrame] as const;
