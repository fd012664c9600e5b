// @vitest-environment jsdom
import { cleanup, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CommandBridge } from "../../engine/core/bridge";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { createSession } from "../../engine/index";
import { FakeCore } from "../../engine/testing/fake-peer";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { FakeWebSocket } from "../../engine/testing/fake-websocket";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { RELAY_URL, renderApp, UNLOCKED } from "../testing/render";

const OWN = UNLOCKED.get_identity_info.public_key;
const BOB = "0b".repeat(32);

/** The bridge answers a session start-up needs; the fake relay accepts "sig:<nonce>". */
const SESSION_ANSWERS = {
  get_x25519_public_key: "c".repeat(64),
  db_get_all_known_keys: [],
  db_get_site_id: "5173".repeat(8),
  sign_relay_challenge: ({ nonceHex }: Record<string, unknown>) => `sig:${String(nonceHex)}`,
};

/** What the session and the messaging modules ask of the core: link proofs, pinned keys and the message store's loads. */
const MODULE_COMMANDS = [
  "sign_link_proof",
  "verify_link_proof",
  "db_get_known_key",
  "db_save_known_key",
  "db_update_known_key_display_name",
  "db_prune_deleted_ids",
  "db_get_deleted_message_ids",
  "db_get_all_messages",
  "db_get_all_reactions",
];

/** Those commands answered by the fake core of `peerId` (signatures bind key and id). */
function moduleAnswers(peerId: string) {
  const core = new FakeCore(peerId);
  return Object.fromEntries(
    MODULE_COMMANDS.map((command) => [command, (args: Record<string, unknown>) => core.bridge.call(command, args)]),
  );
}

/** Another client on the same relay, outside the page. */
function otherPeer(relay: FakeRelay, peerId: string, displayName: string) {
  const bridge: CommandBridge = new FakeBridge({
    ...SESSION_ANSWERS,
    ...moduleAnswers(peerId),
    get_identity_info: { public_key: peerId, fingerprint: peerId.slice(-6), display_name: displayName },
  });
  const prefs = new MemoryPreferenceStore();
  return createSession({
    bridge,
    prefs,
    loggers: recordingLoggers(prefs).loggers,
    WebSocket: relay.WebSocket,
    RTCPeerConnection: FakePeerConnection,
    fetch: () => new Promise(() => {}),
    geolocation: null,
    alerts: null,
    defaultRelayUrl: RELAY_URL,
  });
}

const peerRow = (peerId: string) => document.querySelector<HTMLElement>(`[data-peer-id="${peerId}"]`);

beforeEach(() => {
  FakeWebSocket.reset();
  FakePeerConnection.reset();
});
afterEach(cleanup);

describe("the application frame runs the session", () => {
  it("lists the relay's peers with their link state, and drops a peer that leaves", async () => {
    const relay = new FakeRelay();
    const bob = otherPeer(relay, BOB, "bob");
    // Bob has the page's user in an open conversation: he offers the link, the page takes it.
    bob.wantLink(OWN, "conversation");
    await bob.start();
    const bridge = new FakeBridge({ ...UNLOCKED, ...SESSION_ANSWERS, ...moduleAnswers(OWN) });
    renderApp(bridge, { relay });

    const peers = await screen.findByRole("region", { name: "Peers" });
    await waitFor(() => expect(within(peers).getByRole("status").textContent).toBe("Relay relay.test.invalid"));
    await waitFor(() => expect(peerRow(BOB)?.dataset.link).toBe("open"));
    expect(peerRow(BOB)?.textContent).toContain("bob");
    expect(within(peerRow(BOB)!).getByLabelText("Direct link open")).toBeTruthy();
    expect(relay.online()).toEqual([BOB, OWN]);
    // The link proved bob's key, and the page pinned it.
    // (The page pins its own key too, in whichever order the two saves land.)
    const saved = () => bridge.calls.filter((c) => c.command === "db_save_known_key").map((c) => c.args);
    await waitFor(() =>
      expect(saved()).toContainEqual({ peerId: BOB, x25519Public: SESSION_ANSWERS.get_x25519_public_key }),
    );
    // Only a page whose automation asked for it hands its session out.
    expect("__tarnwickSession" in globalThis).toBe(false);

    bob.teardown();
    await waitFor(() => expect(within(peers).getByText("No peers online")).toBeTruthy());
  });

  it("says it is connecting until the relay answers, and leaves the relay when unmounted", async () => {
    const relay = new FakeRelay();
    relay.accepting = false;
    const { unmount } = renderApp(new FakeBridge({ ...UNLOCKED, ...SESSION_ANSWERS }), { relay });
    const peers = await screen.findByRole("region", { name: "Peers" });
    await waitFor(() => expect(within(peers).getByRole("status").textContent).toBe("Connecting to the relay…"));

    relay.accepting = true;
    FakeWebSocket.instances.at(-1)?.open();
    await waitFor(() => expect(relay.online()).toEqual([OWN]));
    unmount();
    await waitFor(() => expect(relay.online()).toEqual([]));
  });

  it("keeps the session running when the frame fails to render", async () => {
    const relay = new FakeRelay();
    // A display name that is not text makes the sidebar's own line throw while rendering.
    const broken = { ...UNLOCKED.get_identity_info, display_name: { not: "text" } };
    renderApp(new FakeBridge({ ...UNLOCKED, ...SESSION_ANSWERS, get_identity_info: broken }), { relay });
    await screen.findByText("Something went wrong");
    await waitFor(() => expect(relay.online()).toEqual([OWN]));
  });
});
