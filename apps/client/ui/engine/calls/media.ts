/**
 * The parts of the platform's media objects a call uses. Browsers hand the
 * real ones (MediaStreamTrack, MediaStream, RTCRtpSender); tests hand fakes.
 */

export type TrackKind = "audio" | "video";

export interface MediaTrackLike {
  readonly kind: string;
  readonly id: string;
  enabled: boolean;
  readonly readyState: "live" | "ended";
  /** The remote side sends no media on it for now (receiver tracks only). */
  readonly muted?: boolean;
  stop(): void;
  addEventListener(type: "ended" | "mute" | "unmute", listener: () => void): void;
  removeEventListener(type: "ended" | "mute" | "unmute", listener: () => void): void;
}

export interface MediaStreamLike {
  readonly id: string;
  getTracks(): MediaTrackLike[];
  getAudioTracks(): MediaTrackLike[];
  getVideoTracks(): MediaTrackLike[];
  addTrack(track: MediaTrackLike): void;
  removeTrack(track: MediaTrackLike): void;
}

export interface RtpSenderLike {
  readonly track: MediaTrackLike | null;
  replaceTrack(track: MediaTrackLike | null): Promise<void>;
}

/** A microphone or camera the platform lists (its label is empty until capture was allowed once). */
export interface MediaDeviceLike {
  readonly deviceId: string;
  readonly kind: string;
  readonly label: string;
}

/** A source: any (true), none (false), or one device. */
export type SourceConstraint = boolean | { deviceId: { exact: string } };

export interface CaptureConstraints {
  audio: SourceConstraint;
  video: SourceConstraint;
}

/** What a call needs of the media capture service. */
export interface MediaPort {
  /** Microphone, and the camera when `video` is asked for. */
  getUserMedia(constraints: CaptureConstraints): Promise<MediaStreamLike>;
  /** A screen, window or tab, chosen by the user (video only). */
  getDisplayMedia(constraints: { video: true; audio: false }): Promise<MediaStreamLike>;
  /** A new stream holding `tracks`. */
  createStream(tracks: MediaTrackLike[]): MediaStreamLike;
  /** The microphones, cameras and speakers there are. */
  enumerateDevices?(): Promise<MediaDeviceLike[]>;
}

/**
 * The page's own media capture service. Looked up on first use, so a session
 * without one (a test under Node) is only refused when it tries to capture.
 */
export function pageMedia(): MediaPort {
  const page = globalThis as {
    navigator?: { mediaDevices?: Partial<MediaPort> };
    MediaStream?: new (tracks: MediaTrackLike[]) => MediaStreamLike;
  };
  const devices = () => {
    const found = page.navigator?.mediaDevices;
    if (!found?.getUserMedia) throw new DOMExceptionLike("NotSupportedError", "media capture is not available");
    return found as MediaPort;
  };
  return {
    getUserMedia: async (constraints) => devices().getUserMedia(constraints),
    getDisplayMedia: async (constraints) => {
      const found = devices();
      if (!found.getDisplayMedia) throw new DOMExceptionLike("NotSupportedError", "screen capture is not available");
      return found.getDisplayMedia(constraints);
    },
    enumerateDevices: async () => {
      const found = page.navigator?.mediaDevices;
      return found?.enumerateDevices ? found.enumerateDevices() : [];
    },
    createStream: (tracks) => {
      if (!page.MediaStream) throw new DOMExceptionLike("NotSupportedError", "MediaStream is not available");
      return new page.MediaStream(tracks);
    },
  };
}

/** An error named like the platform's DOMException, for places that have none. */
export class DOMExceptionLike extends Error {
  constructor(name: string, message: string) {
    super(message);
    this.name = name;
  }
}

/** The platform refused the capture: the user or a policy said no. */
export function isPermissionRefusal(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  return name === "NotAllowedError" || name === "PermissionDeniedError";
}
