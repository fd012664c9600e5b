import type { CaptureConstraints, MediaDeviceLike, MediaPort, MediaStreamLike, MediaTrackLike } from "../calls/media";
import { DOMExceptionLike } from "../calls/media";

type TrackEvent = "ended" | "mute" | "unmute";

/** A capture track: `stop()` ends it silently, `end()` ends it as the system would (with "ended"). */
export class FakeTrack implements MediaTrackLike {
  static next = 1;
  readonly id = `track${FakeTrack.next++}`;
  enabled = true;
  muted = false;
  readyState: "live" | "ended" = "live";
  private readonly listeners = new Map<TrackEvent, Set<() => void>>();

  constructor(
    readonly kind: "audio" | "video",
    readonly label: string = kind,
  ) {}

  stop(): void {
    this.readyState = "ended";
  }

  end(): void {
    if (this.readyState === "ended") return;
    this.readyState = "ended";
    for (const listener of [...(this.listeners.get("ended") ?? [])]) listener();
  }

  addEventListener(type: TrackEvent, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }

  removeEventListener(type: TrackEvent, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }

  listenerCount(type: TrackEvent): number {
    return this.listeners.get(type)?.size ?? 0;
  }
}

export class FakeStream implements MediaStreamLike {
  static next = 1;
  readonly id = `stream${FakeStream.next++}`;
  private tracks: MediaTrackLike[];

  constructor(tracks: MediaTrackLike[] = []) {
    this.tracks = [...tracks];
  }

  getTracks(): MediaTrackLike[] {
    return [...this.tracks];
  }
  getAudioTracks(): MediaTrackLike[] {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  getVideoTracks(): MediaTrackLike[] {
    return this.tracks.filter((t) => t.kind === "video");
  }
  addTrack(track: MediaTrackLike): void {
    if (!this.tracks.includes(track)) this.tracks.push(track);
  }
  removeTrack(track: MediaTrackLike): void {
    this.tracks = this.tracks.filter((t) => t !== track);
  }
}

interface Capture {
  what: "user" | "display";
  constraints: unknown;
  release(): void;
}

/**
 * The media capture service of a test: every request answers with fresh
 * tracks, remembered in `tracks`, unless `refuse` names the failure of the
 * next one. With `holding` set, requests wait until `releaseAll()`.
 */
export class FakeMedia implements MediaPort {
  readonly tracks: FakeTrack[] = [];
  readonly requests: Array<{ what: "user" | "display"; constraints: unknown }> = [];
  /** The platform's error name for the next request to fail with ("NotAllowedError", ...). */
  refuse: string | null = null;
  holding = false;
  private held: Capture[] = [];

  /** What `enumerateDevices` lists. */
  devices: MediaDeviceLike[] = [
    { deviceId: "mic-1", kind: "audioinput", label: "Built-in microphone" },
    { deviceId: "mic-2", kind: "audioinput", label: "Headset" },
    { deviceId: "cam-1", kind: "videoinput", label: "Built-in camera" },
    { deviceId: "cam-2", kind: "videoinput", label: "" },
  ];

  /** Tracks are labelled by kind ("microphone", "camera"), or by the device asked for. */
  getUserMedia(constraints: CaptureConstraints): Promise<MediaStreamLike> {
    const label = (c: CaptureConstraints["audio"], fallback: string) =>
      typeof c === "object" ? c.deviceId.exact : fallback;
    return this.request("user", constraints, () => {
      const tracks: FakeTrack[] = [];
      if (constraints.audio) tracks.push(new FakeTrack("audio", label(constraints.audio, "microphone")));
      if (constraints.video) tracks.push(new FakeTrack("video", label(constraints.video, "camera")));
      return tracks;
    });
  }

  enumerateDevices(): Promise<MediaDeviceLike[]> {
    return Promise.resolve([...this.devices]);
  }

  getDisplayMedia(constraints: { video: true; audio: false }): Promise<MediaStreamLike> {
    return this.request("display", constraints, () => [new FakeTrack("video", "screen")]);
  }

  createStream(tracks: MediaTrackLike[]): MediaStreamLike {
    return new FakeStream(tracks);
  }

  /** Lets every held request complete. */
  releaseAll(): void {
    this.holding = false;
    for (const capture of this.held.splice(0)) capture.release();
  }

  /** Tracks that are still live: a camera or microphone left open. */
  live(): FakeTrack[] {
    return this.tracks.filter((t) => t.readyState === "live");
  }

  private request(what: "user" | "display", constraints: unknown, make: () => FakeTrack[]): Promise<MediaStreamLike> {
    this.requests.push({ what, constraints });
    const refusal = this.refuse;
    this.refuse = null;
    const answer = (): MediaStreamLike => {
      if (refusal) throw new DOMExceptionLike(refusal, `${what} capture refused`);
      const tracks = make();
      this.tracks.push(...tracks);
      return new FakeStream(tracks);
    };
    if (!this.holding) return Promise.resolve().then(answer);
    return new Promise((resolve, reject) => {
      this.held.push({
        what,
        constraints,
        release: () => {
          try {
            resolve(answer());
          } catch (err) {
            reject(err);
          }
        },
      });
    });
  }
}
