// The signals of a call. Their fields are checked by the call feature, which
// knows the call they belong to; the four share one rate window.
import { bool, defineFrame, json, optional, type Fields } from "../messaging/frames";

const call = <const T extends string, const F extends Fields>(type: T, fields: F) =>
  defineFrame({ type, fields, rate: { window: "call", perWindow: 10 }, awaited: false });

export const callOfferFrame = call("call-offer", { mediaType: optional(json()) });
export const callAnswerFrame = call("call-answer", { accepted: optional(json()) });
export const callEndFrame = call("call-end", {});
export const screenShareFrame = call("screen-share", { sharing: optional(json()) });

/**
 * The sender's microphone is muted (true) or open again (false). Only the
 * call's own peer is heard, and only while the call is active. A window of
 * its own: a user tapping mute cannot starve the call's signals, and a peer
 * flipping it fast changes one flag, no more than a few times a second.
 */
export const callMuteFrame = defineFrame({
  type: "call-mute",
  fields: { muted: bool() },
  rate: { window: "call-mute", perWindow: 5 },
  awaited: false,
});

export const CALL_FRAMES = [callOfferFrame, callAnswerFrame, callEndFrame, screenShareFrame, callMuteFrame] as const;
