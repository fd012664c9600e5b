// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CallState } from "../../engine/calls/call-controller";
import { FakeMedia, FakeStream, FakeTrack } from "../../engine/testing/fake-media";
import type { CallDevices } from "../../engine/calls/call-controller";
import { CallLog } from "../../engine/calls/call-log";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { CallEntryRow, isCallEntry, withCallEntries } from "./CallEntries";
import { formatElapsed } from "./call-rules";
import { CallArea, CallButtons, CallElsewhere, type CallControls } from "./CallView";

const PEER = "b2".repeat(32);

function controls(call: Partial<CallState> | null, callError: string | null = null): CallControls {
  return {
    activeCall: call
      ? {
          peerId: PEER,
          state: "active",
          mediaType: "audio",
          direction: "outgoing",
          localStream: new FakeStream([new FakeTrack("audio")]),
          remoteStream: null,
          startedAt: null,
          isMuted: false,
          isVideoOff: false,
          isScreenSharing: false,
          remoteIsScreenSharing: false,
          remoteIsMuted: false,
          ...call,
        }
      : null,
    callError,
    startCall: vi.fn(async () => {}),
    answerCall: vi.fn(async () => {}),
    declineCall: vi.fn(),
    endCall: vi.fn(),
    toggleMute: vi.fn(),
    toggleVideo: vi.fn(async () => {}),
    toggleScreenShare: vi.fn(async () => {}),
  };
}

const labels = () => screen.queryAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent);

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("elapsed call time", () => {
  it.each([
    [0, "0:00"],
    [7_000, "0:07"],
    [65_000, "1:05"],
    [754_999, "12:34"],
    [3_600_000, "60:00"],
    [4_500_000, "75:00"],
  ])("%i ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe("call controls in the conversation", () => {
  it.each([
    ["no call, link open", null, true, ["Audio call", "Video call"]],
    ["no call, link closed", null, false, []],
    ["a call exists", {}, true, []],
  ])("header with %s offers %j", (_name, call, linkOpen, expected) => {
    render(<CallButtons calls={controls(call)} peerId={PEER} linkOpen={linkOpen} />);
    expect(labels()).toEqual(expected);
  });

  it.each([
    ["an outgoing call ringing", { state: "ringing" as const }, "Ringing...", ["Mute", "End call"]],
    [
      "an outgoing video call ringing",
      { state: "ringing" as const, mediaType: "video" as const },
      "Ringing...",
      ["Mute", "Turn on camera", "End call"],
    ],
    ["an active audio call", {}, "Connecting...", ["Mute", "Turn on camera", "Share screen", "End call"]],
    [
      "an active video call, muted, camera off, sharing",
      {
        mediaType: "video" as const,
        isMuted: true,
        isVideoOff: true,
        isScreenSharing: true,
        localStream: new FakeStream([new FakeTrack("audio")]),
      },
      "Connecting...",
      ["Unmute", "Turn on camera", "Stop screen sharing", "End call"],
    ],
    [
      "an active video call with the camera on",
      { mediaType: "video" as const, localStream: new FakeStream([new FakeTrack("audio"), new FakeTrack("video")]) },
      "Connecting...",
      ["Mute", "Turn off camera", "Share screen", "End call"],
    ],
  ])("the panel for %s reads %j and offers %j", (_name, call, status, buttons) => {
    render(<CallArea calls={controls(call)} peerId={PEER} peerName="bob" />);
    expect(screen.getByRole("status", { name: "Call status" }).textContent).toBe(status);
    expect(labels()).toEqual(buttons);
  });

  it("rings in with the caller's name and kind of call, and answers or declines", async () => {
    const calls = controls({ state: "ringing", direction: "incoming", mediaType: "video", localStream: null });
    render(<CallArea calls={calls} peerId={PEER} peerName="bob" />);
    expect(screen.getByRole("region", { name: "Incoming call" }).textContent).toContain("bob is calling (video)...");
    expect(screen.queryByRole("region", { name: "Call" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Accept" }));
    await userEvent.click(screen.getByRole("button", { name: "Decline" }));
    expect(calls.answerCall).toHaveBeenCalledTimes(1);
    expect(calls.declineCall).toHaveBeenCalledTimes(1);
  });

  it("shows nothing of a call with another peer, but shows the error", () => {
    render(
      <CallArea
        calls={controls({ peerId: "c3".repeat(32) }, "Could not access microphone/camera")}
        peerId={PEER}
        peerName="bob"
      />,
    );
    expect(screen.queryByRole("region")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Could not access microphone/camera");
  });

  it("counts the active call's time from 0:00, refreshed every second", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    render(<CallArea calls={controls({ startedAt: 1_000_000 - 64_500 })} peerId={PEER} peerName="bob" />);
    const status = () => screen.getByRole("status", { name: "Call status" }).textContent;
    expect(status()).toBe("0:00");
    act(() => void vi.advanceTimersByTime(1000));
    expect(status()).toBe("1:05");
  });

  it.each([
    [
      "the peer's camera",
      { remoteStream: new FakeStream([new FakeTrack("audio"), new FakeTrack("video")]) },
      true,
      false,
    ],
    [
      "the peer's shared screen",
      { remoteIsScreenSharing: true, remoteStream: new FakeStream([new FakeTrack("video")]) },
      true,
      true,
    ],
    ["no picture from the peer", { remoteStream: new FakeStream([new FakeTrack("audio")]) }, false, false],
  ])("with %s shows the video area: %s", (_name, call, video, shared) => {
    render(<CallArea calls={controls({ mediaType: "video", ...call })} peerId={PEER} peerName="bob" />);
    expect(screen.queryByLabelText("Remote video") !== null).toBe(video);
    expect(screen.queryByText("Screen shared") !== null).toBe(shared);
    // Without the video area the peer is heard through a hidden audio element.
    expect(screen.queryByLabelText("Remote audio") !== null).toBe(!video);
  });
});

describe("a call whose conversation is not on screen", () => {
  it("rings with Accept opening the conversation and answering", async () => {
    const calls = controls({ state: "ringing", direction: "incoming", localStream: null });
    const onOpen = vi.fn();
    render(<CallElsewhere calls={calls} peerName="bob" onOpen={onOpen} />);
    expect(screen.getByRole("region", { name: "Incoming call" }).textContent).toContain("bob is calling (audio)...");
    await userEvent.click(screen.getByRole("button", { name: "Accept" }));
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(calls.answerCall).toHaveBeenCalledTimes(1);
  });

  it("keeps playing the peer while active, with a way back and a way to hang up", async () => {
    const calls = controls({ remoteStream: new FakeStream([new FakeTrack("audio")]) });
    const onOpen = vi.fn();
    render(<CallElsewhere calls={calls} peerName="bob" onOpen={onOpen} />);
    expect(screen.getByLabelText("Remote audio")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Open call" }));
    await userEvent.click(screen.getByRole("button", { name: "End call" }));
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(calls.endCall).toHaveBeenCalledTimes(1);
  });
});

describe("what the peer's side of the call shows", () => {
  it.each([
    ["muted in an active call", {}, true, "bob is muted"],
    ["not muted", { remoteIsMuted: false }, false, ""],
    ["muted while it still rings", { state: "ringing" as const }, false, ""],
  ])("the peer %s: the status says %j", (_name, call, muted, text) => {
    render(<CallArea calls={controls({ remoteIsMuted: muted, ...call })} peerId={PEER} peerName="bob" />);
    expect(screen.getByRole("status", { name: "Peer microphone" }).textContent).toBe(text);
  });

  it("the ringing bar speaks at once and pulses only for those who allow motion", () => {
    render(
      <CallArea
        calls={controls({ state: "ringing", direction: "incoming", localStream: null })}
        peerId={PEER}
        peerName="bob"
      />,
    );
    expect(screen.getByRole("alert").textContent).toBe("bob is calling (audio)...");
    const bar = screen.getByRole("region", { name: "Incoming call" });
    const classes = bar.className.split(/\s+/);
    expect(classes).toContain("motion-safe:animate-pulse");
    expect(classes).not.toContain("animate-pulse");
  });
});

describe("the device picker", () => {
  function withDevices(call: Partial<CallState>) {
    const media = new FakeMedia();
    const chosen: Record<string, string | null> = { microphone: null, camera: null };
    const calls = {
      ...controls(call),
      devices: vi.fn((): Promise<CallDevices> =>
        Promise.resolve({
          microphones: media.devices.filter((d) => d.kind === "audioinput"),
          cameras: media.devices.filter((d) => d.kind === "videoinput"),
          microphone: chosen.microphone ?? null,
          camera: chosen.camera ?? null,
        }),
      ),
      chooseDevice: vi.fn((kind: "microphone" | "camera", id: string) => {
        chosen[kind] = id;
        return Promise.resolve();
      }),
    };
    return calls;
  }

  it("lists microphones, and cameras in a video call, and switches to the one picked", async () => {
    const calls = withDevices({ mediaType: "video" });
    render(<CallArea calls={calls} peerId={PEER} peerName="bob" />);
    const toggle = screen.getByRole("button", { name: "Choose devices" });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await userEvent.click(toggle);
    const mic = await screen.findByRole("combobox", { name: "Microphone" });
    const options = (name: string) =>
      screen.getAllByRole("option").filter((o) => o.closest("label")?.textContent?.startsWith(name));
    expect(options("Microphone").map((o) => o.textContent)).toEqual([
      "System default",
      "Built-in microphone",
      "Headset",
    ]);
    // A camera the platform names with an empty label still has a name.
    expect(options("Camera").map((o) => o.textContent)).toEqual(["System default", "Built-in camera", "Camera 2"]);
    await userEvent.selectOptions(mic, "mic-2");
    expect(calls.chooseDevice).toHaveBeenCalledWith("microphone", "mic-2");
    await vi.waitFor(() => expect((mic as HTMLSelectElement).value).toBe("mic-2"));
  });

  it("offers no camera in an audio call", async () => {
    render(<CallArea calls={withDevices({})} peerId={PEER} peerName="bob" />);
    await userEvent.click(screen.getByRole("button", { name: "Choose devices" }));
    await screen.findByRole("combobox", { name: "Microphone" });
    expect(screen.queryByRole("combobox", { name: "Camera" })).toBeNull();
  });
});

describe("call entries in the timeline", () => {
  const message = (id: string): ChatMessage => ({
    id,
    senderPeerId: PEER,
    senderName: "bob",
    recipientPeerId: "me",
    body: "hi",
    timestamp: 0,
    encrypted: false,
    messageType: "text",
  });

  it("sit among the messages by time and read what became of each call", () => {
    let now = 1_000;
    const log = new CallLog(
      new MemoryPreferenceStore(),
      () => now,
      (b) => void b.fill(0),
    );
    log.add({ conversation: PEER, outcome: "missed", mediaType: "video", direction: "incoming" }, true);
    now = 3_000;
    log.add(
      { conversation: PEER, outcome: "completed", mediaType: "audio", direction: "outgoing", durationMs: 125_000 },
      false,
    );
    const [missed, done] = log.entriesOf(PEER);
    // Messages with ids of times before, between and after the two calls.
    const ids = [missed!.id.slice(0, 10).replace(/.$/, "0"), done!.id.slice(0, 10) + "0", "Z"];
    const list = withCallEntries(ids.map(message), log.entriesOf(PEER));
    expect(list.map((m) => (isCallEntry(m) ? m.body : "message"))).toEqual([
      "message",
      "Missed video call",
      "message",
      "Audio call, 2:05",
      "message",
    ]);
    render(
      <>
        {list.filter(isCallEntry).map((m) => (
          <CallEntryRow key={m.id} m={m} />
        ))}
      </>,
    );
    expect(screen.getByText("Missed video call").closest("[data-call-entry]")?.getAttribute("data-call-entry")).toBe(
      "missed",
    );
    expect(screen.getByText("Audio call, 2:05")).toBeTruthy();
  });
});
