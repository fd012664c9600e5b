// The signals of a call. Their fields are checked by the call feature, which
// knows the call they belong to; the four share one rate window.
import { defineFrame, json, optional, type Fields } from "../messaging/frames";

const call = <const T extends string, const F extends Fields>(type: T, fields: F) =>
  defineFrame({ type, fields, rate: { window: "call", perWindow: 10 }, awaited: false });

export const callOfferFrame = call("call-offer", { mediaType: optional(json()) });
export const callAnswerFrame = call("call-answer", { accepted: optional(json()) });
export const callEndFrame = call("call-end", {});
export const screenShareFrame = call("screen-share", { sharing: optional(json()) });

export const CALL_FRAMES = [callOfferFrame, callAnswerFrame, callEndFrame, screenShareFrame] as const;
