import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  button,
  callEntries,
  callStatus as status,
  openCallPerson,
  peerMicrophone,
  pick,
  WAIT_MS,
  type CallSession,
} from "./call-people";
import { eventually, ROOT, screenshotThemes, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Two people call each other through the conversation screens, with
// Chromium's fake camera, microphone and screen.
const SHOTS = join(ROOT, "test-artifacts/e2e/calls");

/** Page-side records: every track the page captured or received. */
interface CallPage {
  __tarnwickExposeSession: boolean;
  __tracks: { captured: MediaStreamTrack[]; received: MediaStreamTrack[] };
  /** Tones the page started on an AudioContext (the ring of an incoming call). */
  __tones: number;
  __tarnwickSession: CallSession & {
    feature(name: string): {
      activeCall: { state: string; direction: string; localStream: MediaStream | null } | null;
      screenTrack: MediaStreamTrack | null;
    };
  };
}

/** Installed before any page script: records the page's tracks. */
function recordTracks(): void {
  const page = window as unknown as CallPage;
  page.__tarnwickExposeSession = true;
  const tracks = { captured: [] as MediaStreamTrack[], received: [] as MediaStreamTrack[] };
  page.__tracks = tracks;
  for (const name of ["getUserMedia", "getDisplayMedia"] as const) {
    // eslint-disable-next-line @typescript-eslint/unbound-method -- called below on the device list it belongs to
    const original = MediaDevices.prototype[name];
    MediaDevices.prototype[name] = async function (this: MediaDevices, constraints?: MediaStreamConstraints) {
      const stream = await original.call(this, constraints);
      tracks.captured.push(...stream.getTracks());
      return stream;
    };
  }
  page.__tones = 0;
  // eslint-disable-next-line @typescript-eslint/unbound-method -- called below on the context it belongs to
  const oscillator = AudioContext.prototype.createOscillator;
  AudioContext.prototype.createOscillator = function (this: AudioContext) {
    page.__tones += 1;
    return oscillator.call(this);
  };
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(config?: RTCConfiguration) {
      super(config);
      this.addEventListener("track", (event) => tracks.received.push(event.track));
    }
  };
}

describe("calls through the conversation screens", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  const panel = (p: Person) => p.page.getByRole("region", { name: "Call", exact: true });

  /** The inbound media of `self`'s link with `other`, summed per kind. */
  function inbound(self: Person, other: Person, kind: "audio" | "video") {
    return self.page.evaluate(
      async ({ peerId, kind }) => {
        const link = (window as unknown as CallPage).__tarnwickSession.connMgr.get(peerId);
        let bytes = 0;
        let frames = 0;
        (await link!.pc.getStats()).forEach(
          (r: { type: string; kind?: string; bytesReceived?: number; framesDecoded?: number }) => {
            if (r.type !== "inbound-rtp" || r.kind !== kind) return;
            bytes += r.bytesReceived ?? 0;
            frames += r.framesDecoded ?? 0;
          },
        );
        return { bytes, frames };
      },
      { peerId: other.peerId, kind },
    );
  }

  /** `self` keeps receiving `kind` from `other`: the figure grows between two looks. */
  async function receiving(self: Person, other: Person, kind: "audio" | "video"): Promise<void> {
    const figure = async () => {
      const now = await inbound(self, other, kind);
      return kind === "audio" ? now.bytes : now.frames;
    };
    const first = await eventually(async () => (await figure()) > 0, `${self.name} receiving ${kind}`, WAIT_MS);
    expect(first).toBe(true);
    const before = await figure();
    await eventually(async () => (await figure()) > before, `${self.name}'s ${kind} figure rising`, WAIT_MS);
  }

  /** Tracks of the page that are still live. */
  const liveTracks = (p: Person) =>
    p.page.evaluate(() => {
      const { captured, received } = (window as unknown as CallPage).__tracks;
      return [...captured, ...received].filter((t) => t.readyState === "live").map((t) => `${t.kind}:${t.label}`);
    });

  /** "<state> <direction>" of `p`'s call, or null without one. */
  const calls = (p: Person) =>
    p.page.evaluate(() => {
      const call = (window as unknown as CallPage).__tarnwickSession.feature("calls").activeCall;
      return call ? `${call.state} ${call.direction}` : null;
    });

  /** Rings and answers; with `shot`, the callee's incoming-call banner is saved under that name first. */
  async function ringAndAnswer(
    caller: Person,
    callee: Person,
    kind: "Audio call" | "Video call",
    shot?: string,
  ): Promise<void> {
    await button(caller, kind).click();
    await expect.poll(() => status(caller).textContent(), { timeout: WAIT_MS }).toBe("Ringing...");
    const banner = callee.page.getByRole("region", { name: "Incoming call" });
    await banner.waitFor({ timeout: WAIT_MS });
    expect(await banner.textContent()).toContain(
      `${caller.name} is calling (${kind === "Audio call" ? "audio" : "video"})...`,
    );
    if (shot) await screenshotThemes(callee.page, SHOTS, shot);
    await button(callee, "Accept").click();
    for (const p of [caller, callee]) {
      await expect.poll(() => status(p).textContent(), { timeout: WAIT_MS }).toMatch(/^\d+:\d\d$/);
    }
  }

  async function hangUp(p: Person): Promise<void> {
    await button(p, "End call").click();
  }

  /** Both sides are back to no call, with every camera, microphone and received track ended. */
  async function released(): Promise<void> {
    for (const p of [ada, bo]) {
      await panel(p).waitFor({ state: "detached", timeout: WAIT_MS });
      await eventually(async () => (await calls(p)) === null, `${p.name} without a call`, WAIT_MS);
      await eventually(async () => (await liveTracks(p)).length === 0, `${p.name}'s tracks ended`, WAIT_MS).catch(
        async (error: unknown) => {
          throw new Error(`${String(error)}: live ${JSON.stringify(await liveTracks(p))}`);
        },
      );
    }
  }

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [
      await openCallPerson(relay.url, data.path, "ada", recordTracks),
      await openCallPerson(relay.url, data.path, "bo", recordTracks),
    ];
    await pick(ada, bo, "Audio call");
    await pick(bo, ada, "Audio call");
  }, 120_000);

  afterEach(async () => {
    // Each case leaves no call behind, whatever it checked.
    await released();
  });

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("an audio call rings, is answered, carries audio both ways, mutes, and ends on both sides", async () => {
    await ringAndAnswer(ada, bo, "Audio call", "incoming-call-bo");
    await receiving(bo, ada, "audio");
    await receiving(ada, bo, "audio");
    for (const p of [ada, bo]) {
      const received = await p.page.evaluate(() =>
        (window as unknown as CallPage).__tracks.received.filter((t) => t.kind === "audio").map((t) => t.readyState),
      );
      expect(received).toContain("live");
    }
    await button(ada, "Mute").click();
    await button(ada, "Unmute").waitFor();
    const enabled = () =>
      ada.page.evaluate(() =>
        (window as unknown as CallPage).__tarnwickSession
          .feature("calls")
          .activeCall!.localStream!.getAudioTracks()
          .map((t) => t.enabled),
      );
    expect(await enabled()).toEqual([false]);
    // bo is told, and told again when ada speaks again.
    await expect.poll(() => peerMicrophone(bo).textContent(), { timeout: WAIT_MS }).toBe("ada is muted");
    await button(ada, "Unmute").click();
    expect(await enabled()).toEqual([true]);
    await expect.poll(() => peerMicrophone(bo).textContent(), { timeout: WAIT_MS }).toBe("");
    const before = [(await callEntries(ada)).length, (await callEntries(bo)).length];
    await hangUp(ada);
    // Both timelines say how long it was.
    for (const [i, p] of [ada, bo].entries()) {
      await expect.poll(async () => (await callEntries(p)).length, { timeout: WAIT_MS }).toBe((before[i] ?? 0) + 1);
      expect((await callEntries(p)).at(-1)).toMatch(/^Audio call, \d+:\d\d$/);
    }
  }, 120_000);

  it("a video call shows decoded frames, and the camera turns off and on again", async () => {
    await ringAndAnswer(bo, ada, "Video call");
    await receiving(ada, bo, "video");
    await receiving(bo, ada, "video");
    await ada.page.getByLabel("Remote video").waitFor();
    await screenshotThemes(ada.page, SHOTS, "video-call-ada");

    await button(ada, "Turn off camera").click();
    await button(ada, "Turn on camera").waitFor();
    const cameras = () =>
      ada.page.evaluate(() =>
        (window as unknown as CallPage).__tracks.captured.filter((t) => t.kind === "video").map((t) => t.readyState),
      );
    expect(await cameras()).toEqual(["ended"]);
    await button(ada, "Turn on camera").click();
    await button(ada, "Turn off camera").waitFor();
    expect(await cameras()).toEqual(["ended", "live"]);
    await receiving(bo, ada, "video");
    await hangUp(bo);
  }, 120_000);

  it("screen sharing starts and stops, also when the capture ends on its own", async () => {
    await ringAndAnswer(ada, bo, "Video call");
    const shared = bo.page.getByText("Screen shared", { exact: true });
    await button(ada, "Share screen").click();
    await shared.waitFor({ timeout: WAIT_MS });
    await receiving(bo, ada, "video");
    await button(ada, "Stop screen sharing").click();
    await shared.waitFor({ state: "detached", timeout: WAIT_MS });

    await button(ada, "Share screen").click();
    await shared.waitFor({ timeout: WAIT_MS });
    // The system's own "stop sharing" control ends the capture track.
    await ada.page.evaluate(() =>
      (window as unknown as CallPage).__tarnwickSession.feature("calls").screenTrack!.dispatchEvent(new Event("ended")),
    );
    await button(ada, "Share screen").waitFor({ timeout: WAIT_MS });
    await shared.waitFor({ state: "detached", timeout: WAIT_MS });
    const screens = await ada.page.evaluate(() =>
      (window as unknown as CallPage).__tracks.captured
        .filter((t) => t.label.startsWith("screen"))
        .map((t) => t.readyState),
    );
    expect(screens).toEqual(["ended", "ended"]);
    // The camera is back on the call once the screen has gone.
    await receiving(bo, ada, "video");
    await hangUp(ada);
  }, 120_000);

  it("a declined call leaves both without a call and tells the caller", async () => {
    await button(ada, "Video call").click();
    await button(bo, "Decline").click({ timeout: WAIT_MS });
    await ada.page.getByRole("alert").filter({ hasText: "Call declined" }).waitFor({ timeout: WAIT_MS });
    await expect.poll(async () => (await callEntries(ada)).at(-1), { timeout: WAIT_MS }).toBe("Missed video call");
    await expect.poll(async () => (await callEntries(bo)).at(-1), { timeout: WAIT_MS }).toBe("Declined video call");
  }, 60_000);

  it("a call given up while it rings is missed on both sides; the ring sounds and the bar is still for reduced motion", async () => {
    await bo.page.emulateMedia({ reducedMotion: "reduce" });
    const tones = await bo.page.evaluate(() => (window as unknown as CallPage).__tones);
    await button(ada, "Audio call").click();
    const banner = bo.page.getByRole("region", { name: "Incoming call" });
    await banner.waitFor({ timeout: WAIT_MS });
    // Said at once: the caller's words are in an alert.
    expect(await banner.getByRole("alert").textContent()).toBe("ada is calling (audio)...");
    await expect
      .poll(() => bo.page.evaluate(() => (window as unknown as CallPage).__tones), { timeout: WAIT_MS })
      .toBeGreaterThan(tones);
    const animation = () => banner.evaluate((e) => getComputedStyle(e).animationName);
    expect(await animation()).toBe("none");
    await bo.page.emulateMedia({ reducedMotion: "no-preference" });
    expect(await animation()).not.toBe("none");
    await hangUp(ada);
    for (const p of [ada, bo])
      await expect.poll(async () => (await callEntries(p)).at(-1), { timeout: WAIT_MS }).toBe("Missed audio call");
  }, 60_000);

  it("another microphone and camera picked during a call go on the call at once", async () => {
    await ringAndAnswer(ada, bo, "Video call");
    await button(ada, "Choose devices").click();
    const mic = ada.page.getByRole("combobox", { name: "Microphone" });
    const camera = ada.page.getByRole("combobox", { name: "Camera" });
    await expect.poll(async () => (await mic.locator("option").count()) > 1, { timeout: WAIT_MS }).toBe(true);
    /** The label of the track each of ada's senders carries, by kind. */
    const sent = () =>
      ada.page.evaluate((peerId) => {
        const link = (window as unknown as CallPage).__tarnwickSession.connMgr.get(peerId);
        return Object.fromEntries(
          link!.pc
            .getSenders()
            .filter((s) => s.track)
            .map((s) => [s.track!.kind, s.track!.label]),
        );
      }, bo.peerId);
    const before = await sent();
    for (const select of [mic, camera]) {
      const options = await select
        .locator("option")
        .evaluateAll((os) => (os as HTMLOptionElement[]).map((o) => ({ value: o.value, label: o.textContent ?? "" })));
      const current = select === mic ? before.audio : before.video;
      const other = options.find((o) => o.value !== "" && o.label !== current);
      // Chromium's fake devices may offer one camera only; there are always several microphones.
      if (!other && select === camera) continue;
      if (!other) throw new Error(`no other device in ${JSON.stringify(options)}`);
      await select.selectOption(other.value);
      await expect
        .poll(async () => (await sent())[select === mic ? "audio" : "video"], { timeout: WAIT_MS })
        .toBe(other.label);
    }
    // The old capture is closed, and bo still hears and sees ada.
    await receiving(bo, ada, "audio");
    await receiving(bo, ada, "video");
    const live = await liveTracks(ada);
    expect(live.filter((t) => t.startsWith("audio:") && t.includes(before.audio ?? "?"))).toEqual([]);
    await hangUp(ada);
  }, 120_000);

  it("both calling at once ends in a clear refusal on each side, never two calls", async () => {
    for (const p of [ada, bo]) await button(p, "Audio call").waitFor({ timeout: WAIT_MS });
    // Both press at once. On a slow machine one side's offer may arrive
    // first and take its button away: then that side only rings.
    await Promise.all(
      [ada, bo].map((p) =>
        p.page.evaluate(() => {
          const press = [...document.querySelectorAll("button")].find(
            (b) => b.getAttribute("aria-label") === "Audio call",
          );
          press?.click();
        }),
      ),
    );
    // Either each refused the other's offer, or one offer came late enough
    // to find its callee free again: then exactly one call rings.
    const settled = await eventually(
      async () => {
        const both = [await calls(ada), await calls(bo)].sort().join(" / ");
        return (both === " / " || both === "ringing incoming / ringing outgoing") && both;
      },
      "the crossing calls to settle",
      WAIT_MS,
    );
    if (settled === " / ") {
      for (const p of [ada, bo])
        await expect.poll(() => p.page.getByRole("alert").allTextContents()).toContain("Call declined");
    } else {
      const callee = (await calls(ada)) === "ringing incoming" ? ada : bo;
      await button(callee, "Decline").click();
    }
  }, 60_000);

  it("closing the link ends the call on both sides", async () => {
    await ringAndAnswer(ada, bo, "Audio call");
    await receiving(ada, bo, "audio");
    // bo's page goes away: its session ends, and ada's link closes with it.
    await bo.page.reload();
    await panel(ada).waitFor({ state: "detached", timeout: WAIT_MS });
    await bo.page.waitForFunction(() => (window as unknown as CallPage).__tarnwickSession?.state.identity, null, {
      timeout: WAIT_MS,
    });
    // The calls' entries come back with the page.
    await pick(bo, ada, "Audio call");
    await expect.poll(async () => (await callEntries(bo)).length, { timeout: WAIT_MS }).toBeGreaterThanOrEqual(4);
    expect(await callEntries(bo)).toContain("Missed audio call");
  }, 90_000);
});
