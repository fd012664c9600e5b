// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { realTimers, type Timers } from "../../engine/core/timers";
import { createSession } from "../../engine/index";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import { SessionPhase, type SessionState } from "../../engine/transport/session-controller";
import { RELAY_URL, renderApp, UNLOCKED } from "../testing/render";
import { RELAY_OUTAGE_TEXT, RelayOutageBanner, relayOutageAttempt } from "./RelayOutage";

afterEach(cleanup);

const RUNNING = { phase: SessionPhase.Running, connected: false, hopping: false, reconnectAttempt: 2 };
const state = (values: Partial<SessionState>) => ({ ...RUNNING, ...values }) as SessionState;

describe("the relay outage", () => {
  it.each([
    ["the first connection failed", { reconnectAttempt: 1 }, 1],
    ["a later attempt", { reconnectAttempt: 7 }, 7],
    ["starting: no attempt has failed yet", { reconnectAttempt: 0 }, null],
    ["connected", { connected: true }, null],
    ["moving to another relay the person picked", { hopping: true }, null],
    ["the session loading", { phase: SessionPhase.Loading }, null],
    ["the session ended", { phase: SessionPhase.Ended }, null],
  ])("%s: attempt %j shown", (_name, values, shown) => {
    expect(relayOutageAttempt(state(values))).toBe(shown);
  });

  it("says what the outage means, and Retry now is busy until the attempt it started has ended", async () => {
    const onRetry = vi.fn(() => true);
    const view = render(<RelayOutageBanner state={state({ reconnectAttempt: 2 })} onRetry={onRetry} />);
    expect(screen.getByRole("status").textContent).toBe(
      `${RELAY_OUTAGE_TEXT} Trying again by itself (attempt 2).Retry now`,
    );
    await userEvent.click(screen.getByRole("button", { name: "Retry now" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Retrying..." }).disabled).toBe(true);
    // That attempt failed too: the next one is counted, and the button is there again.
    view.rerender(<RelayOutageBanner state={state({ reconnectAttempt: 3 })} onRetry={onRetry} />);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Retry now" }).disabled).toBe(false);
    view.rerender(<RelayOutageBanner state={state({ connected: true })} onRetry={onRetry} />);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a press that started nothing (an attempt already under way) leaves the button as it was", async () => {
    render(<RelayOutageBanner state={state({})} onRetry={() => false} />);
    await userEvent.click(screen.getByRole("button", { name: "Retry now" }));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Retry now" }).disabled).toBe(false);
  });

  it("in the main screen: shown when the relay goes away, and Retry now reconnects without waiting", async () => {
    const relay = new FakeRelay();
    // A clock on which the automatic reconnect (a second or more away) never comes: only the press reconnects.
    const held: Timers = {
      ...realTimers,
      setTimeout: (callback, ms) => realTimers.setTimeout(callback, ms < 1000 ? ms : 2 ** 31 - 1),
    };
    const prefs = new MemoryPreferenceStore();
    renderApp(
      new FakeBridge({
        ...UNLOCKED,
        get_x25519_public_key: "c".repeat(64),
        db_get_all_known_keys: [],
        db_get_site_id: "5173".repeat(8),
        sign_relay_challenge: ({ nonceHex }: Record<string, unknown>) => `sig:${String(nonceHex)}`,
      }),
      {
        relay,
        platform: {
          prefs,
          createSession: (bridge) =>
            createSession({
              bridge,
              prefs,
              loggers: recordingLoggers(prefs).loggers,
              timers: held,
              WebSocket: relay.WebSocket,
              RTCPeerConnection: FakePeerConnection,
              fetch: () => new Promise(() => {}),
              geolocation: null,
              alerts: null,
              defaultRelayUrl: RELAY_URL,
              modules: () => [],
            }),
        },
      },
    );
    await waitFor(() => expect(relay.online()).toHaveLength(1));
    expect(screen.queryByTestId("relay-outage")).toBeNull();
    relay.restart();
    const banner = await screen.findByTestId("relay-outage");
    expect(banner.textContent).toContain("(attempt 1)");
    await userEvent.click(screen.getByRole("button", { name: "Retry now" }));
    await waitFor(() => expect(screen.queryByTestId("relay-outage")).toBeNull());
    expect(relay.online()).toHaveLength(1);
  });
});
