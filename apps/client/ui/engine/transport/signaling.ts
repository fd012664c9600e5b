/** Payloads carried in the relay's "signal" frames to set up peer links. */
export type SignalingPayload =
  | { type: "offer"; sdp: string }
  | { type: "answer"; sdp: string }
  | { type: "ice-candidate"; candidate: string; sdpMid: string | null; sdpMLineIndex: number | null };

function isObject(x: unknown): x is Record<string, unknown> {
  return typeof x === "object" && x !== null && !Array.isArray(x);
}

/**
 * Checks a received payload. A candidate must carry `sdpMid` and
 * `sdpMLineIndex` explicitly (null allowed); leaving either out fails.
 */
export function isSignalingPayload(x: unknown): x is SignalingPayload {
  if (!isObject(x)) return false;
  switch (x.type) {
    case "offer":
    case "answer":
      return typeof x.sdp === "string";
    case "ice-candidate":
      return (
        typeof x.candidate === "string" &&
        "sdpMid" in x &&
        (x.sdpMid === null || typeof x.sdpMid === "string") &&
        "sdpMLineIndex" in x &&
        (x.sdpMLineIndex === null || Number.isInteger(x.sdpMLineIndex))
      );
    default:
      return false;
  }
}
