/**
 * Device addressing between identities, carried inside the payload (the relay
 * hands payloads on unchanged and names devices only between devices of one
 * identity): `fromDeviceId` is the sending device, `toDeviceId` the one device
 * of the receiving identity the signal is for. Both optional; peers that do
 * not know them ignore them.
 */
export interface DeviceAddress {
  fromDeviceId?: string;
  toDeviceId?: string;
}

/** Payloads carried in the relay's "signal" frames to set up peer links. */
export type SignalingPayload = DeviceAddress &
  (
    | { type: "offer"; sdp: string }
    | { type: "answer"; sdp: string }
    | { type: "ice-candidate"; candidate: string; sdpMid: string | null; sdpMLineIndex: number | null }
    // An offer turned away because the peer holds all the links it may: try again later.
    | { type: "busy" }
  );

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
    case "busy":
      return true;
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
