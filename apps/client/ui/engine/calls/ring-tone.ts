// The ring of an incoming call, made on the spot with WebAudio: two short
// bursts of two mixed tones, then a pause, again until the call is answered,
// declined or gone. No sound file: nothing to load, nothing to fail to load.
import type { Timers, TimerHandle } from "../core/timers";

/** The parts of an AudioContext the ring uses. */
export interface AudioContextLike {
  readonly currentTime: number;
  readonly destination: unknown;
  resume(): Promise<void>;
  close(): Promise<void>;
  createOscillator(): {
    frequency: { value: number };
    connect(node: unknown): void;
    start(when: number): void;
    stop(when: number): void;
  };
  createGain(): {
    gain: {
      value: number;
      setValueAtTime(v: number, t: number): void;
      linearRampToValueAtTime(v: number, t: number): void;
    };
    connect(node: unknown): void;
  };
}

/** Two tones mixed, as a phone rings. */
export const RING_TONES_HZ = [440, 480] as const;
/** Each burst's start and length within one ring (s). */
export const RING_BURSTS: ReadonlyArray<readonly [number, number]> = [
  [0, 0.4],
  [0.6, 0.4],
];
/** From one ring's start to the next (ms). */
export const RING_PERIOD_MS = 3000;
const RING_VOLUME = 0.12;
/** Fade in and out of each burst, so it does not click (s). */
const EDGE_S = 0.02;

/** The page's AudioContext, or null where there is none (then calls ring silently). */
export function pageAudio(): AudioContextLike | null {
  const Ctor = (globalThis as { AudioContext?: new () => AudioContextLike }).AudioContext;
  if (!Ctor) return null;
  try {
    return new Ctor();
  } catch {
    return null;
  }
}

export class RingTone {
  private audio: AudioContextLike | null = null;
  private timer: TimerHandle | null = null;

  /**
   * `audio` makes a context on first use; `allowed` is read at every ring,
   * so turning sounds off silences a call that is ringing.
   */
  constructor(
    private readonly timers: Timers,
    private readonly allowed: () => boolean,
    private readonly audio_: () => AudioContextLike | null = pageAudio,
  ) {}

  get ringing(): boolean {
    return this.timer !== null;
  }

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.timers.setInterval(() => this.ringOnce(), RING_PERIOD_MS);
    this.ringOnce();
  }

  stop(): void {
    if (this.timer === null) return;
    this.timers.clearInterval(this.timer);
    this.timer = null;
    const audio = this.audio;
    this.audio = null;
    // Closing cuts a burst that is sounding and frees the audio device.
    audio?.close().catch(() => undefined);
  }

  private ringOnce(): void {
    if (!this.allowed()) return;
    this.audio ??= this.audio_();
    const audio = this.audio;
    if (!audio) return;
    // A context made without a user gesture starts suspended.
    audio.resume().catch(() => undefined);
    const t0 = audio.currentTime;
    for (const [start, length] of RING_BURSTS) {
      const gain = audio.createGain();
      const from = t0 + start;
      const to = from + length;
      gain.gain.setValueAtTime(0, from);
      gain.gain.linearRampToValueAtTime(RING_VOLUME, from + EDGE_S);
      gain.gain.setValueAtTime(RING_VOLUME, to - EDGE_S);
      gain.gain.linearRampToValueAtTime(0, to);
      gain.connect(audio.destination);
      for (const hz of RING_TONES_HZ) {
        const osc = audio.createOscillator();
        osc.frequency.value = hz;
        osc.connect(gain);
        osc.start(from);
        osc.stop(to);
      }
    }
  }
}
