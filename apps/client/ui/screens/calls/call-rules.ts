import type { CallState } from "../../engine/calls/call-controller";
import type { MediaStreamLike, MediaTrackLike } from "../../engine/calls/media";

/** Elapsed call time as minutes (unpadded), a colon and two-digit seconds: 0:07, 12:34, 75:00. */
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

const showsVideo = (t: MediaTrackLike) => t.readyState === "live" && t.enabled && t.muted !== true;

/** The peer is sending picture: a live video track that has frames. */
export function hasRemoteVideo(stream: MediaStreamLike | null): boolean {
  return (stream?.getVideoTracks() ?? []).some(showsVideo);
}

/** The local camera is capturing (turned on, with a live track). */
export function isCameraOn(call: CallState): boolean {
  return !call.isVideoOff && (call.localStream?.getVideoTracks() ?? []).some((t) => t.readyState === "live");
}

/**
 * The video area shows when there is a picture from the peer to show: its
 * camera, or its shared screen.
 */
export function showsVideoArea(call: CallState): boolean {
  return call.remoteIsScreenSharing || hasRemoteVideo(call.remoteStream);
}
