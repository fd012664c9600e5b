// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CallState } from "../../engine/calls/call-controller";
import { FakeStream, FakeTrack } from "../../engine/testing/fake-media";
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
