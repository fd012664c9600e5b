// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { createSession } from "../../engine/index";
import type { KeyPinning } from "../../engine/messaging/key-pinning";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import type { SessionController } from "../../engine/transport/session-controller";
import { RELAY_URL, renderApp, UNLOCKED } from "../testing/render";

afterEach(cleanup);

describe("a display name saved in settings", () => {
  it("goes to the session, whose links prove it from now on, and to the peers linked now", async () => {
    const relay = new FakeRelay();
    const prefs = new MemoryPreferenceStore();
    let session: SessionController | null = null;
    renderApp(new FakeBridge({ ...UNLOCKED, update_display_name: null }), {
      relay,
      platform: {
        prefs,
        createSession: (bridge) =>
          (session = createSession({
            bridge,
            prefs,
            loggers: recordingLoggers(prefs).loggers,
            WebSocket: relay.WebSocket,
            RTCPeerConnection: FakePeerConnection,
            fetch: () => new Promise(() => {}),
            geolocation: null,
            alerts: null,
            defaultRelayUrl: RELAY_URL,
          })),
      },
    });
    await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
    await waitFor(() => expect(screen.getByLabelText<HTMLInputElement>("Display name").value).toBe("alice"));
    const keys = session!.feature<KeyPinning>("keyPinning")!;
    const announce = vi.spyOn(keys, "announceDisplayName");
    fireEvent.change(screen.getByLabelText("Display name"), { target: { value: " Alice B " } });
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(announce).toHaveBeenCalledWith("Alice B"));
    expect(session!.state.identity?.display_name).toBe("Alice B");
  });
});
