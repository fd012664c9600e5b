// The signals of a call. Their fields (session descriptions, candidates) are
// checked by the call feature, which knows the call they belong to; the four
// share one rate window.
import { defineFrame } from "../messaging/frames";

const call = <const T extends string>(type: T) => defineFrame({ type, fields: {}, rate: "call", awaited: false });

export const callOfferFrame = call("call-offer");
export const callAnswerFrame = call("call-answer");
export const callEndFrame = call("call-end");
export const screenShareFrame = call("screen-share");

export const CALL_FRAMES = [callOfferFrame, callAnswerFrame, callEndFrame, screenShareFrame] as const;
