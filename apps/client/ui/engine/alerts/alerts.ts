import type { Logger, LoggerFactory } from "../core/logger";
import { webNotificationService, type NotificationService } from "../core/notifications";
import { PrefKey, type PreferenceStore } from "../core/preferences";
import type { Timers } from "../core/timers";
import type { ModuleRegistry, SessionModule } from "../transport/session-module";

/** Where the notification sound lives among the UI's own files. */
export const NOTIFICATION_SOUND_URL = "/sounds/notification.mp3";
export const NOTIFICATION_SOUND_VOLUME = 0.5;
/** What a notification says about a message it cannot read. */
export const ENCRYPTED_MESSAGE_TEXT = "New encrypted message";
/** Longer message texts are cut here: a notification is a glance, not the conversation. */
export const MAX_NOTIFICATION_BODY = 200;

/**
 * New-message alerts allowed per peer: a burst of `NOTIFY_BURST`, then one
 * more every `NOTIFY_REFILL_MS`. A peer that floods the conversation still
 * raises only a few alerts; the unread badge counts the rest.
 */
export const NOTIFY_BURST = 3;
export const NOTIFY_REFILL_MS = 10_000;
/** Peers whose alert budget is remembered; past this the idlest are forgotten. */
export const MAX_TRACKED_PEERS = 1000;

/** On unless the store says "false" (or cannot be read). */
export function flagEnabled(prefs: PreferenceStore, key: string): boolean {
  try {
    return prefs.get(key) !== "false";
  } catch {
    return true;
  }
}

/** Stores "true" or "false"; a store that refuses keeps the change for this run only. */
export function setFlag(prefs: PreferenceStore, key: string, on: boolean): void {
  try {
    prefs.set(key, String(on));
  } catch {
    // Shown as changed for this run; not remembered.
  }
}

/** The notification sound, ready to play once loaded. */
export interface NotificationSound {
  /** Resolves true once the sound can play through, false when it cannot be loaded. */
  load(): Promise<boolean>;
  /** Plays from the start; rejects when playback is refused. */
  play(): Promise<void>;
}

/** What the sound needs of the page's `Audio` element. */
interface AudioLike {
  volume: number;
  preload: string;
  currentTime: number;
  play(): Promise<void> | void;
  load(): void;
  addEventListener(type: string, listener: () => void, options?: { once?: boolean }): void;
}
export type AudioConstructor = new (src: string) => AudioLike;

/**
 * The sound over the page's `Audio`; null where the page has none (the
 * caller then logs that audio is not supported).
 */
export function webNotificationSound(
  AudioApi: AudioConstructor | undefined = (globalThis as { Audio?: AudioConstructor }).Audio,
  url = NOTIFICATION_SOUND_URL,
): NotificationSound | null {
  if (typeof AudioApi !== "function") return null;
  let audio: AudioLike | null = null;
  return {
    load: () =>
      new Promise<boolean>((resolve) => {
        const element = new AudioApi(url);
        element.volume = NOTIFICATION_SOUND_VOLUME;
        element.preload = "auto";
        element.addEventListener(
          "canplaythrough",
          () => {
            audio = element;
            resolve(true);
          },
          { once: true },
        );
        element.addEventListener("error", () => resolve(false), { once: true });
        element.load();
      }),
    play: async () => {
      if (!audio) throw new Error("sound not loaded");
      audio.currentTime = 0;
      await audio.play();
    },
  };
}

/** Whether the application window has the keyboard focus. */
export type FocusProbe = () => boolean;

export function pageFocus(): boolean {
  const doc = (globalThis as { document?: { hasFocus?: () => boolean } }).document;
  return typeof doc?.hasFocus === "function" ? doc.hasFocus() : false;
}

export interface AlertsDeps {
  prefs: PreferenceStore;
  loggers: LoggerFactory;
  timers: Timers;
  /** The desktop notification service; null where there is none. */
  service?: NotificationService | null;
  /** The sound; null where the page cannot play audio. */
  sound?: NotificationSound | null;
  hasFocus?: FocusProbe;
}

/** What the chat feature asks of the alerts when a message arrives. */
export interface MessageAlerts {
  /**
   * A new message from `peerId` (titled with the sender's name). `text` is
   * asked for only when a notification will be shown, so a message that
   * raises none costs no decryption.
   */
  newMessage(peerId: string, title: string, text: () => Promise<string>, tag?: string): void;
}

/**
 * The alerts of `alerts`, except for conversations `waits` holds back: a
 * stranger's first messages (a message request) wait quietly in their own
 * list, so whoever writes to anyone cannot make the user's desktop ring.
 * `conversation` is the alert's tag: the group for a group message.
 */
export function quietFor(alerts: MessageAlerts, waits: (conversation: string) => boolean): MessageAlerts {
  return {
    newMessage(peerId, title, text, tag) {
      if (waits(tag ?? peerId)) return;
      alerts.newMessage(peerId, title, text, tag);
    },
  };
}

interface Budget {
  tokens: number;
  at: number;
}

/**
 * Desktop notifications and the notification sound for new messages. Both
 * happen only while the window does not have the focus, each behind its own
 * switch ("tarnwick:notifications", "tarnwick:sounds"; on unless "false").
 * Every failure is logged and swallowed: nothing here reaches the engine.
 */
export class DesktopAlerts implements MessageAlerts, SessionModule {
  readonly name = "alerts";
  private readonly service: NotificationService | null;
  private readonly sound: NotificationSound | null;
  private readonly hasFocus: FocusProbe;
  private readonly log: { app: Logger; dev: Logger };
  private soundLoaded = false;
  private soundLoading: Promise<void> | null = null;
  private readonly budgets = new Map<string, Budget>();
  private muted: { raw: string | null; ids: ReadonlySet<string> } = { raw: null, ids: new Set() };

  constructor(private readonly deps: AlertsDeps) {
    this.service = deps.service !== undefined ? deps.service : webNotificationService();
    this.sound = deps.sound !== undefined ? deps.sound : webNotificationSound();
    this.hasFocus = deps.hasFocus ?? pageFocus;
    this.log = { app: deps.loggers.get("app"), dev: deps.loggers.get("dev") };
  }

  /** Asks for the permission and prepares the sound when the session starts. */
  register(r: ModuleRegistry): void {
    r.onStartup("notifications", () => {
      void this.requestNotificationPermission();
      void this.loadNotificationSound();
    });
  }

  notificationsEnabled(): boolean {
    return flagEnabled(this.deps.prefs, PrefKey.Notifications);
  }

  soundsEnabled(): boolean {
    return flagEnabled(this.deps.prefs, PrefKey.Sounds);
  }

  setNotificationsEnabled(on: boolean): void {
    setFlag(this.deps.prefs, PrefKey.Notifications, on);
  }

  setSoundsEnabled(on: boolean): void {
    setFlag(this.deps.prefs, PrefKey.Sounds, on);
  }

  private focused(): boolean {
    try {
      return this.hasFocus();
    } catch {
      return false;
    }
  }

  /** Whether the conversation was muted in the sidebar; read again only when the stored marks change. */
  private isMuted(conversation: string): boolean {
    const raw = this.deps.prefs.get(PrefKey.Conversations);
    if (raw !== this.muted.raw) {
      let ids: string[] = [];
      try {
        const marks = JSON.parse(raw ?? "null") as { muted?: unknown } | null;
        if (Array.isArray(marks?.muted)) ids = marks.muted.filter((id): id is string => typeof id === "string");
      } catch {
        // Unreadable marks mute nothing.
      }
      this.muted = { raw, ids: new Set(ids) };
    }
    return this.muted.ids.has(conversation);
  }

  newMessage(peerId: string, title: string, text: () => Promise<string>, tag?: string): void {
    const notify = this.notificationsEnabled();
    const sound = this.soundsEnabled();
    if ((!notify && !sound) || this.focused()) return;
    // The tag is the conversation (the group for a group message).
    if (this.isMuted(tag ?? peerId)) return;
    if (!this.allow(peerId)) return;
    this.playNotificationSound();
    if (!notify) return;
    void (async () => {
      let body: string;
      try {
        body = await text();
      } catch {
        body = ENCRYPTED_MESSAGE_TEXT;
      }
      await this.showDesktopNotification(title, shorten(body), tag);
    })();
  }

  /** Takes one alert from the peer's budget (refilled continuously); false when it is spent. */
  private allow(peerId: string): boolean {
    const now = this.deps.timers.now();
    const previous = this.budgets.get(peerId);
    const tokens = previous
      ? Math.min(NOTIFY_BURST, previous.tokens + Math.max(0, now - previous.at) / NOTIFY_REFILL_MS)
      : NOTIFY_BURST;
    // Most recently used last, so the first entry is the idlest.
    this.budgets.delete(peerId);
    const allowed = tokens >= 1;
    this.budgets.set(peerId, { tokens: allowed ? tokens - 1 : tokens, at: now });
    if (this.budgets.size > MAX_TRACKED_PEERS) {
      const idlest = this.budgets.keys().next().value;
      if (idlest !== undefined) this.budgets.delete(idlest);
    }
    return allowed;
  }

  /**
   * Shows one desktop notification, unless notifications are off or the
   * window has the focus. Asks for the permission when it is undecided.
   */
  async showDesktopNotification(title: string, body: string, tag?: string): Promise<void> {
    if (!this.notificationsEnabled() || this.focused()) return;
    const service = this.service;
    try {
      if (!service) throw new Error("desktop notifications are not available");
      const state = service.permission();
      let granted = state !== "default" ? state === "granted" : await service.isPermissionGranted();
      if (!granted) granted = (await service.requestPermission()) === "granted";
      if (granted) await service.show(title, body, tag);
    } catch (error) {
      this.log.app.warn("failed to send notification", error);
      if (!service) return;
      try {
        const state = service.permission();
        if (state === "default") await service.requestPermission();
        else if (state === "granted") await service.show(title, body, tag);
      } catch {
        // Logged above; nothing more to try.
      }
    }
  }

  async requestNotificationPermission(): Promise<void> {
    const service = this.service;
    if (!service) return;
    try {
      if (!(await service.isPermissionGranted())) await service.requestPermission();
    } catch (error) {
      this.log.app.warn("failed to request notification permission", error);
      try {
        if (service.permission() === "default") await service.requestPermission();
      } catch {
        // Logged above.
      }
    }
  }

  loadNotificationSound(): Promise<void> {
    if (this.soundLoading) return this.soundLoading;
    this.soundLoading = (async () => {
      if (!this.sound) {
        this.log.dev.info("audio not supported in this environment");
        return;
      }
      try {
        this.soundLoaded = await this.sound.load();
      } catch {
        this.soundLoaded = false;
      }
      if (!this.soundLoaded) this.log.dev.info("notification sound not available (file missing)");
    })();
    return this.soundLoading;
  }

  /** Plays the sound from the start when sounds are on, the window is not focused and the sound is loaded. */
  playNotificationSound(): void {
    if (!this.soundsEnabled() || this.focused() || !this.soundLoaded || !this.sound) return;
    try {
      this.sound.play().catch(() => {
        // Autoplay refused or the device is busy: a missed chime is harmless.
      });
    } catch {
      // As above.
    }
  }
}

function shorten(text: string): string {
  const chars = Array.from(text);
  return chars.length <= MAX_NOTIFICATION_BODY ? text : `${chars.slice(0, MAX_NOTIFICATION_BODY - 1).join("")}…`;
}
