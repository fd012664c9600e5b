import { describe, expect, it } from "vitest";
import type { NotificationPermissionState, NotificationService } from "../core/notifications";
import { MemoryPreferenceStore, PrefKey } from "../core/preferences";
import type { Timers } from "../core/timers";
import { recordingLoggers } from "../testing/log-recorder";
import {
  DesktopAlerts,
  ENCRYPTED_MESSAGE_TEXT,
  MAX_NOTIFICATION_BODY,
  NOTIFY_BURST,
  NOTIFY_REFILL_MS,
  webNotificationSound,
  type NotificationSound,
} from "./alerts";
import { at } from "../testing/at";

const ADA = "a".repeat(64);
const BO = "b".repeat(64);

/** A desktop whose person answers a permission request with `answer`. */
function fakeService(state: NotificationPermissionState, answer: NotificationPermissionState = state) {
  const shown: Array<{ title: string; body: string; tag?: string }> = [];
  let permission = state;
  let requests = 0;
  let failShow = false;
  const service: NotificationService = {
    permission: () => permission,
    isPermissionGranted: () => Promise.resolve(permission === "granted"),
    requestPermission: () => {
      requests += 1;
      if (permission === "default") permission = answer;
      return Promise.resolve(permission);
    },
    show: (title, body, tag) => {
      if (failShow) return Promise.reject(new Error("daemon gone"));
      shown.push({ title, body, ...(tag ? { tag } : {}) });
      return Promise.resolve();
    },
  };
  return {
    service,
    shown,
    requests: () => requests,
    failShows: () => {
      failShow = true;
    },
  };
}

function fakeSound(loads = true) {
  let plays = 0;
  const sound: NotificationSound = {
    load: () => Promise.resolve(loads),
    play: () => {
      plays += 1;
      return Promise.resolve();
    },
  };
  return { sound, plays: () => plays };
}

function clock() {
  let now = 1_000_000;
  const timers = { now: () => now } as Timers;
  return { timers, advance: (ms: number) => (now += ms) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function setup({
  focused = false,
  prefs = {},
  permission = "granted",
  soundLoads = true,
}: {
  focused?: boolean;
  prefs?: Record<string, string>;
  permission?: NotificationPermissionState;
  soundLoads?: boolean;
} = {}) {
  const desk = fakeService(permission);
  const audio = fakeSound(soundLoads);
  const { sink, loggers } = recordingLoggers();
  const time = clock();
  const store = new MemoryPreferenceStore(prefs);
  let hasFocus = focused;
  const alerts = new DesktopAlerts({
    prefs: store,
    loggers,
    timers: time.timers,
    service: desk.service,
    sound: audio.sound,
    hasFocus: () => hasFocus,
  });
  await alerts.loadNotificationSound();
  return { alerts, desk, audio, sink, time, prefs: store, focus: (f: boolean) => (hasFocus = f) };
}

describe("new-message alerts", () => {
  it.each([
    ["focused window", { focused: true }, 0, 0],
    ["unfocused, both on (the default)", {}, 1, 1],
    [
      "unfocused, both on (stored true)",
      { prefs: { [PrefKey.Notifications]: "true", [PrefKey.Sounds]: "true" } },
      1,
      1,
    ],
    ["unfocused, notifications off", { prefs: { [PrefKey.Notifications]: "false" } }, 0, 1],
    ["unfocused, sounds off", { prefs: { [PrefKey.Sounds]: "false" } }, 1, 0],
    ["unfocused, both off", { prefs: { [PrefKey.Notifications]: "false", [PrefKey.Sounds]: "false" } }, 0, 0],
    ["unfocused, any other stored value means on", { prefs: { [PrefKey.Notifications]: "no" } }, 1, 1],
  ])("%s", async (_name, options, notifications, sounds) => {
    const { alerts, desk, audio } = await setup(options);
    let asked = 0;
    alerts.newMessage(ADA, "ada", () => Promise.resolve((asked++, "hello")), ADA);
    await settle();
    expect(desk.shown).toEqual(notifications ? [{ title: "ada", body: "hello", tag: ADA }] : []);
    expect(audio.plays()).toBe(sounds);
    // The text (a decryption) is asked for only when a notification is shown.
    expect(asked).toBe(notifications);
  });

  it("a text that cannot be had reads as an encrypted message; a long one is cut", async () => {
    const { alerts, desk } = await setup();
    alerts.newMessage(ADA, "ada", () => Promise.reject(new Error("no key")));
    alerts.newMessage(BO, "bo", () => Promise.resolve("x".repeat(MAX_NOTIFICATION_BODY + 50)));
    await settle();
    expect(desk.shown[0]).toEqual({ title: "ada", body: ENCRYPTED_MESSAGE_TEXT });
    expect(Array.from(at(desk.shown, 1).body)).toHaveLength(MAX_NOTIFICATION_BODY);
    expect(at(desk.shown, 1).body.endsWith("…")).toBe(true);
  });

  it("a flood from one peer raises a few alerts, not one per message; other peers are not held back", async () => {
    const { alerts, desk, audio, time } = await setup();
    for (let i = 0; i < 50; i++) alerts.newMessage(ADA, "ada", () => Promise.resolve(`flood ${i}`));
    alerts.newMessage(BO, "bo", () => Promise.resolve("hi"));
    await settle();
    expect(desk.shown.map((n) => n.body)).toEqual([
      ...Array.from({ length: NOTIFY_BURST }, (_, i) => `flood ${i}`),
      "hi",
    ]);
    expect(audio.plays()).toBe(NOTIFY_BURST + 1);

    // The budget comes back with time, one alert per refill period.
    time.advance(NOTIFY_REFILL_MS);
    alerts.newMessage(ADA, "ada", () => Promise.resolve("later 1"));
    alerts.newMessage(ADA, "ada", () => Promise.resolve("later 2"));
    await settle();
    expect(desk.shown.map((n) => n.body).slice(-1)).toEqual(["later 1"]);
    expect(desk.shown).toHaveLength(NOTIFY_BURST + 2);
  });

  it("a muted conversation raises neither notification nor sound; the others still do", async () => {
    const GROUP = "01J00000000000000000000GRP";
    const { alerts, desk, audio, prefs } = await setup();
    prefs.set(PrefKey.Conversations, JSON.stringify({ muted: [ADA, GROUP] }));
    alerts.newMessage(ADA, "ada", () => Promise.resolve("direct"), ADA);
    alerts.newMessage(BO, "bo", () => Promise.resolve("in the group"), GROUP);
    alerts.newMessage(BO, "bo", () => Promise.resolve("to me"), BO);
    await settle();
    expect(desk.shown.map((n) => n.body)).toEqual(["to me"]);
    expect(audio.plays()).toBe(1);
    // Unmuted (or the marks unreadable): alerts again.
    prefs.set(PrefKey.Conversations, "not json");
    alerts.newMessage(ADA, "ada", () => Promise.resolve("direct again"), ADA);
    await settle();
    expect(desk.shown.map((n) => n.body)).toEqual(["to me", "direct again"]);
  });

  it("a message while focused spends none of the peer's budget", async () => {
    const { alerts, desk, focus } = await setup({ focused: true });
    for (let i = 0; i < 10; i++) alerts.newMessage(ADA, "ada", () => Promise.resolve("seen"));
    focus(false);
    alerts.newMessage(ADA, "ada", () => Promise.resolve("away"));
    await settle();
    expect(desk.shown.map((n) => n.body)).toEqual(["away"]);
  });
});

describe("desktop notification permission", () => {
  it.each([
    ["granted", "granted", 1, 0],
    // A decided refusal is asked again, and the desktop answers "denied" without a prompt.
    ["denied", "denied", 0, 1],
    ["undecided, then granted", "granted", 1, 1],
    ["undecided, then refused", "denied", 0, 1],
  ] as const)("%s", async (name, answer, shown, requests) => {
    const desk = fakeService(name.startsWith("undecided") ? "default" : answer, answer);
    const alerts = new DesktopAlerts({
      prefs: new MemoryPreferenceStore(),
      loggers: recordingLoggers().loggers,
      timers: clock().timers,
      service: desk.service,
      sound: null,
      hasFocus: () => false,
    });
    await alerts.showDesktopNotification("ada", "hello");
    expect(desk.shown).toHaveLength(shown);
    expect(desk.requests()).toBe(requests);
  });

  it("a notification that cannot be shown is logged and swallowed", async () => {
    const { alerts, desk, sink } = await setup();
    desk.failShows();
    await expect(alerts.showDesktopNotification("ada", "hello")).resolves.toBeUndefined();
    expect(sink.texts("warn")).toContain("[app] failed to send notification daemon gone");
  });

  it("without a notification service nothing is shown and the failure is logged", async () => {
    const { loggers, sink } = recordingLoggers();
    const alerts = new DesktopAlerts({
      prefs: new MemoryPreferenceStore(),
      loggers,
      timers: clock().timers,
      service: null,
      sound: null,
      hasFocus: () => false,
    });
    await alerts.showDesktopNotification("ada", "hello");
    await alerts.requestNotificationPermission();
    expect(sink.texts("warn")).toEqual(["[app] failed to send notification desktop notifications are not available"]);
  });

  it("asks at session start only while undecided", async () => {
    for (const [state, expected] of [
      ["default", 1],
      ["granted", 0],
      ["denied", 1],
    ] as const) {
      const desk = fakeService(state, "granted");
      const alerts = new DesktopAlerts({
        prefs: new MemoryPreferenceStore(),
        loggers: recordingLoggers().loggers,
        timers: clock().timers,
        service: desk.service,
        sound: null,
      });
      await alerts.requestNotificationPermission();
      // A decided "denied" is answered by the desktop without asking the person again.
      expect(desk.requests()).toBe(expected);
    }
  });
});

describe("notification sound", () => {
  it("a sound that cannot be loaded, or no audio at all, is logged and never played", async () => {
    const missing = await setup({ soundLoads: false });
    missing.alerts.newMessage(ADA, "ada", () => Promise.resolve("hi"));
    expect(missing.audio.plays()).toBe(0);
    expect(missing.sink.texts("log")).toContain("[dev] notification sound not available (file missing)");

    const { loggers, sink } = recordingLoggers();
    const silent = new DesktopAlerts({
      prefs: new MemoryPreferenceStore(),
      loggers,
      timers: clock().timers,
      service: null,
      sound: null,
    });
    await silent.loadNotificationSound();
    silent.playNotificationSound();
    expect(sink.texts("log")).toContain("[dev] audio not supported in this environment");
  });

  it("the page's audio element is loaded at half volume and replayed from the start", async () => {
    const made: Array<{ src: string; volume: number; currentTime: number; plays: number }> = [];
    class FakeAudio {
      volume = 1;
      preload = "";
      currentTime = 7;
      plays = 0;
      private listeners = new Map<string, () => void>();
      constructor(readonly src: string) {
        made.push(this);
      }
      addEventListener(type: string, listener: () => void) {
        this.listeners.set(type, listener);
      }
      load() {
        this.listeners.get(this.src.endsWith("missing.mp3") ? "error" : "canplaythrough")?.();
      }
      play() {
        this.plays += 1;
        return Promise.resolve();
      }
    }
    const sound = webNotificationSound(FakeAudio)!;
    expect(await sound.load()).toBe(true);
    await sound.play();
    expect(made[0]).toMatchObject({ src: "/sounds/notification.mp3", volume: 0.5, currentTime: 0, plays: 1 });
    const missing = webNotificationSound(FakeAudio, "/sounds/missing.mp3")!;
    expect(await missing.load()).toBe(false);
    await expect(missing.play()).rejects.toThrow("sound not loaded");
    expect(webNotificationSound(undefined)).toBeNull();
  });
});
