// @vitest-environment jsdom
import { cleanup, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { createSession } from "../../engine/index";
import { TrustPref } from "../../engine/trust/trust";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { FakeWebSocket } from "../../engine/testing/fake-websocket";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import { NOT_ME_REASON } from "../settings/RotateIdentitySection";
import { RELAY_URL, renderApp, UNLOCKED } from "../testing/render";

const OWN = UNLOCKED.get_identity_info.public_key;

/** The app with its whole engine, on a device that has seen its identity's devices before. */
function setup() {
  const relay = new FakeRelay();
  const prefs = new MemoryPreferenceStore();
  prefs.set(TrustPref.Devices, "[]");
  const bridge = new FakeBridge(
    {
      ...UNLOCKED,
      get_x25519_public_key: "c".repeat(64),
      db_get_site_id: "5173".repeat(8),
      sign_relay_challenge: ({ nonceHex }: Record<string, unknown>) => `sig:${String(nonceHex)}`,
    },
    { otherwise: () => null },
  );
  renderApp(bridge, {
    relay,
    platform: {
      prefs,
      createSession: (b) =>
        createSession({
          bridge: b,
          prefs,
          loggers: recordingLoggers(prefs).loggers,
          WebSocket: relay.WebSocket,
          RTCPeerConnection: FakePeerConnection,
          fetch: () => new Promise(() => {}),
          geolocation: null,
          alerts: null,
          defaultRelayUrl: RELAY_URL,
        }),
    },
  });
  return { relay };
}

/** Someone who knows the credentials signs in on another device: the relay lists it to this one. */
async function strangerSignsIn(relay: FakeRelay) {
  const ws = new relay.WebSocket(RELAY_URL) as unknown as FakeWebSocket;
  ws.onmessage = (ev) => {
    const f = JSON.parse(String(ev.data)) as Record<string, unknown>;
    if (f.type === "challenge")
      ws.send(JSON.stringify({ type: "challenge-response", signature: `sig:${String(f.nonce)}` }));
  };
  await waitFor(() => expect(ws.readyState).toBe(1));
  ws.send(JSON.stringify({ type: "register", peerId: OWN, displayName: "alice", deviceId: "0ther0device" }));
}

let scrolled: Element[] = [];
beforeEach(() => {
  FakeWebSocket.reset();
  FakePeerConnection.reset();
  scrolled = [];
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    scrolled.push(this);
  });
  window.matchMedia = (() => ({
    matches: false,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
});
afterEach(cleanup);

describe("This wasn't me", () => {
  it("opens the settings on the rotation form, expanded with its explanation and brought into view", async () => {
    const { relay } = setup();
    await strangerSignsIn(relay);
    const notice = (await screen.findByText(/A new device signed in with your identity/)).closest<HTMLElement>(
      '[role="alert"]',
    )!;
    await userEvent.click(within(notice).getByRole("button", { name: "This wasn't me" }));
    await userEvent.click(await screen.findByRole("button", { name: "Rotate identity" }));

    const section = await screen.findByRole("region", { name: "Rotate Identity" });
    within(section).getByText(NOT_ME_REASON);
    within(section).getByLabelText("Current password");
    within(section).getByRole("button", { name: "Confirm rotation" });
    expect(scrolled.some((el) => el.contains(section))).toBe(true);

    // Settings opened the usual way later start with the form closed.
    await userEvent.click(screen.getByRole("button", { name: "Close settings" }));
    await userEvent.click(screen.getByRole("button", { name: /^Settings/ }));
    const again = await screen.findByRole("region", { name: "Rotate Identity" });
    within(again).getByRole("button", { name: "Rotate keypair" });
    expect(within(again).queryByText(NOT_ME_REASON)).toBeNull();
  });
});
