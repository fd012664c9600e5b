// @vitest-environment jsdom
import { act, cleanup, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { createSession } from "../../engine/index";
import { ChatModule } from "../../engine/messaging/chat";
import { ConversationCache } from "../../engine/messaging/conversation-cache";
import { DuplicateGuard } from "../../engine/messaging/duplicate-guard";
import { computeSafetyNumber, KeyPinning } from "../../engine/messaging/key-pinning";
import { FakePeerConnection } from "../../engine/testing/fake-rtc";
import { FakeRelay } from "../../engine/testing/fake-relay";
import { FakeWebSocket } from "../../engine/testing/fake-websocket";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import type { ScreenPlatform } from "../platform-context";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { RELAY_URL, renderApp, UNLOCKED } from "../testing/render";
import { SIDEBAR_KEY } from "./layout-rules";

const OWN = UNLOCKED.get_identity_info.public_key;
const BOB = "0b".repeat(32);

const SESSION_ANSWERS = {
  get_x25519_public_key: "c".repeat(64),
  db_get_all_known_keys: [],
  db_get_site_id: "5173".repeat(8),
  sign_relay_challenge: ({ nonceHex }: Record<string, unknown>) => `sig:${String(nonceHex)}`,
  db_get_known_key: { peerId: BOB, x25519Public: "d".repeat(64), firstSeen: 1_700_000_000, lastSeen: 1_700_086_400 },
};

/** A page whose session carries the messaging modules, and bob online on the same relay. */
async function setup(prefs = new MemoryPreferenceStore()) {
  const relay = new FakeRelay();
  const bobBridge = new FakeBridge({
    ...SESSION_ANSWERS,
    get_identity_info: { public_key: BOB, fingerprint: BOB.slice(-6), display_name: "bob" },
  });
  const bob = createSession({
    bridge: bobBridge,
    prefs: new MemoryPreferenceStore(),
    loggers: recordingLoggers(new MemoryPreferenceStore()).loggers,
    WebSocket: relay.WebSocket,
    RTCPeerConnection: FakePeerConnection,
    fetch: () => new Promise(() => {}),
    geolocation: null,
    alerts: null,
    defaultRelayUrl: RELAY_URL,
    modules: () => [],
  });
  await bob.start();

  let cache!: ConversationCache;
  const platform: Partial<ScreenPlatform> = {
    prefs,
    createSession: (bridge) =>
      createSession({
        bridge,
        prefs,
        loggers: recordingLoggers(prefs).loggers,
        WebSocket: relay.WebSocket,
        RTCPeerConnection: FakePeerConnection,
        fetch: () => new Promise(() => {}),
        geolocation: null,
        alerts: null,
        defaultRelayUrl: RELAY_URL,
        modules: (ctx) => {
          cache = new ConversationCache({
            bridge: ctx.bridge,
            loggers: ctx.loggers,
            metrics: ctx.metrics,
            timers: ctx.timers,
          });
          const keys = new KeyPinning();
          const chat = new ChatModule({ cache, keys, guard: new DuplicateGuard(() => Date.now()) });
          return [{ name: "conversations", cache, register: () => {} }, keys, chat];
        },
      }),
  };
  const bridge = new FakeBridge({ ...UNLOCKED, ...SESSION_ANSWERS });
  const view = renderApp(bridge, { relay, platform });
  const bobRow = async () => {
    await waitFor(() => expect(document.querySelector(`[data-peer-id="${BOB}"]`)).not.toBeNull());
    return document.querySelector<HTMLElement>(`[data-peer-id="${BOB}"]`)!;
  };
  return { ...view, bob, bobRow, cache: () => cache, prefs, bridge, relay };
}

let narrow = false;
beforeEach(() => {
  FakeWebSocket.reset();
  FakePeerConnection.reset();
  narrow = false;
  window.matchMedia = ((query: string) => ({
    matches: narrow && query === "(max-width: 639px)",
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
});
afterEach(cleanup);

describe("sidebar and main area", () => {
  it("a peer of an older version, which cannot prove its link, says so in its row", async () => {
    const { relay } = await setup();
    const OLD = "f".repeat(64);
    // An older client on the same relay: it logs in, offers, and opens with a bare key exchange.
    const ws = new relay.WebSocket(RELAY_URL) as unknown as FakeWebSocket;
    const frames: Array<Record<string, unknown>> = [];
    ws.onmessage = (ev) => {
      const f = JSON.parse(String(ev.data)) as Record<string, unknown>;
      frames.push(f);
      if (f.type === "challenge")
        ws.send(JSON.stringify({ type: "challenge-response", signature: `sig:${String(f.nonce)}` }));
    };
    await waitFor(() => expect(ws.readyState).toBe(1));
    ws.send(JSON.stringify({ type: "register", peerId: OLD, displayName: "old", deviceId: "o" }));
    await waitFor(() => expect(document.querySelector(`[data-peer-id="${OLD}"]`)).not.toBeNull());
    const pc = new FakePeerConnection();
    const channel = pc.createDataChannel("data", { ordered: true });
    await pc.setLocalDescription(await pc.createOffer());
    ws.send(
      JSON.stringify({ type: "signal", targetPeerId: OWN, payload: { ...pc.localDescription, fromDeviceId: "o" } }),
    );
    const answer = () =>
      frames.find((f) => f.type === "signal" && (f.payload as { type?: string }).type === "answer")?.payload;
    await waitFor(() => expect(answer()).toBeDefined());
    await pc.setRemoteDescription(answer() as { type: "answer"; sdp: string });
    await waitFor(() => expect(channel.readyState).toBe("open"));
    channel.send(
      JSON.stringify({ type: "key-exchange", x25519PublicKey: "ee".repeat(32), signature: "ab".repeat(64), v: 1 }),
    );
    await waitFor(() =>
      expect(document.querySelector(`[data-peer-id="${OLD}"]`)?.textContent).toContain(
        "uses an older version that cannot be verified",
      ),
    );
    expect(document.querySelector<HTMLElement>(`[data-peer-id="${OLD}"]`)?.dataset.link).toBe("none");
  });

  it("picking a peer opens its conversation; peer info and safety number dialogs close on Escape and give the focus back", async () => {
    const { bobRow, bob } = await setup();
    await userEvent.click(within(await bobRow()).getByText("bob"));
    screen.getByRole("textbox", { name: "Message" });
    expect(screen.getByRole("textbox", { name: "Message" }).getAttribute("placeholder")).toBe("Message bob...");

    const info = screen.getByRole("button", { name: "View peer info for bob" });
    await userEvent.click(info);
    const dialog = await screen.findByRole("dialog", { name: "Peer Info" });
    within(dialog).getByText(BOB);
    await waitFor(() => within(dialog).getByText(/^First seen/));
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(info);

    await userEvent.click(info);
    await userEvent.click(await screen.findByRole("button", { name: "Verify Safety Number" }));
    const safety = await screen.findByRole("dialog", { name: "Safety Number" });
    expect(within(safety).getByTestId("safety-number").textContent).toBe(
      computeSafetyNumber(OWN, BOB).replaceAll(" ", ""),
    );
    expect(within(safety).getByText(/^Compare this number with/).textContent).toBe(
      "Compare this number with bob using a separate channel (in person, phone, etc). If the numbers match, the connection is secure.",
    );
    within(safety).getByText("bob", { selector: "strong" });
    expect(
      within(safety)
        .getAllByRole("img")
        .map((avatar) => avatar.getAttribute("aria-label")),
    ).toEqual([`Avatar for ${OWN.slice(-6)}`, `Avatar for ${BOB.slice(-6)}`]);
    expect([...safety.querySelectorAll("figcaption")].map((caption) => caption.textContent)).toEqual(["you", "bob"]);
    within(safety).getByText("Both peers see the same number for the same conversation.");
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(info);
    bob.teardown();
  });

  it("Ctrl+K finds a peer by name and opens its conversation; Escape leaves it with the focus back", async () => {
    const { bobRow, bob } = await setup();
    await bobRow();
    const collapse = screen.getByRole("button", { name: "Collapse sidebar" });
    collapse.focus();
    await userEvent.keyboard("{Control>}k{/Control}");
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(collapse);
    await userEvent.keyboard("{Control>}k{/Control}");
    await userEvent.type(screen.getByRole("combobox", { name: "Switch conversation" }), "BO{Enter}");
    await waitFor(() =>
      expect(screen.getByRole("textbox", { name: "Message" }).getAttribute("placeholder")).toBe("Message bob..."),
    );
    // The pick leaves the focus in the composer, not where Ctrl+K was pressed.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Message" })));
    bob.teardown();
  });

  it("Alt+Down opens a conversation, Ctrl+, opens and closes settings, Ctrl+/ lists the shortcuts", async () => {
    const { bobRow, bob } = await setup();
    await bobRow();
    await userEvent.keyboard("{Alt>}{ArrowDown}{/Alt}");
    await waitFor(() =>
      expect(screen.getByRole("textbox", { name: "Message" }).getAttribute("placeholder")).toBe("Message bob..."),
    );
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Message" }));
    await userEvent.keyboard("{Control>},{/Control}");
    await screen.findByRole("button", { name: "Close settings" });
    await userEvent.keyboard("{Control>},{/Control}");
    await waitFor(() => expect(screen.queryByRole("button", { name: "Close settings" })).toBeNull());
    await userEvent.keyboard("{Control>}/{/Control}");
    const help = screen.getByRole("dialog", { name: "Keyboard shortcuts" });
    for (const keys of ["Ctrl+K", "Alt+↑ / Alt+↓", "Ctrl+F", "Ctrl+,", "Ctrl+/"]) within(help).getByText(keys);
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    bob.teardown();
  });

  it("shows unread counts as badges and in the window title; opening the conversation clears them", async () => {
    const { bobRow, cache, bob } = await setup();
    await bobRow();
    act(() => {
      cache().incrementUnread(BOB);
      cache().incrementUnread(BOB);
    });
    await waitFor(() => expect(document.title).toBe("(2) tarnwick"));
    within(await bobRow()).getByLabelText("2 unread");
    await userEvent.click(within(await bobRow()).getByText("bob"));
    await waitFor(() => expect(document.title).toBe("tarnwick"));
    bob.teardown();
  });

  it("lists the relay as a node whose info panel says Connected", async () => {
    const { bob } = await setup();
    const node = await screen.findByText("relay.test.invalid");
    await waitFor(() =>
      expect(within(screen.getByRole("region", { name: "Peers" })).getByRole("status").textContent).toBe(
        "Relay relay.test.invalid",
      ),
    );
    await userEvent.click(node);
    screen.getByRole("heading", { name: "Node Info" });
    await screen.findByText("Connected");
    screen.getByText("Location unknown");
    bob.teardown();
  });

  it("remembers a collapsed sidebar across restarts", async () => {
    const prefs = new MemoryPreferenceStore();
    const first = await setup(prefs);
    await userEvent.click(await screen.findByRole("button", { name: "Collapse sidebar" }));
    expect(prefs.get(SIDEBAR_KEY)).toBe("false");
    first.unmount();
    first.bob.teardown();
    const second = await setup(prefs);
    await screen.findByText("Open the sidebar to select a peer or group.");
    await userEvent.click(screen.getByRole("button", { name: "Open sidebar" }));
    expect(prefs.get(SIDEBAR_KEY)).toBe("true");
    second.bob.teardown();
  });

  it.each([
    [false, true],
    [true, false],
  ])("on a narrow screen (%s) picking a peer leaves the sidebar shown: %s", async (isNarrow, shown) => {
    narrow = isNarrow;
    const { bobRow, bob } = await setup();
    await userEvent.click(within(await bobRow()).getByText("bob"));
    expect(document.querySelector("aside")!.getAttribute("aria-hidden")).toBe(shown ? null : "true");
    bob.teardown();
  });
});

describe("the conversation list in the layout", () => {
  const fromBob = (id: string, body: string) => ({
    id,
    senderPeerId: BOB,
    senderName: "bob",
    recipientPeerId: OWN,
    body,
    timestamp: Date.now(),
    encrypted: false,
    messageType: "text",
  });
  const options = () => screen.getByRole("button", { name: "Options for bob" });

  it("lists a conversation with its newest message; pin and mute survive a restart, and a muted one leaves the title alone", async () => {
    const prefs = new MemoryPreferenceStore();
    const first = await setup(prefs);
    await first.bobRow();
    act(() => {
      first.cache().addMessage(fromBob("01J00000000000000000000001", "first"));
      first.cache().addMessage(fromBob("01J00000000000000000000002", "hi there,\nalice"));
    });
    const row = await first.bobRow();
    await waitFor(() => expect(row.textContent).toContain("hi there, alice"));
    expect(screen.getByRole("heading", { name: "Conversations" })).toBeTruthy();
    for (const item of ["Pin", "Mute"]) {
      await userEvent.click(options());
      await userEvent.click(await screen.findByRole("menuitem", { name: item }));
    }
    act(() => first.cache().incrementUnread(BOB));
    await waitFor(() =>
      within(document.querySelector<HTMLElement>(`[data-peer-id="${BOB}"]`)!).getByLabelText("1 unread"),
    );
    expect(document.title).toBe("tarnwick");
    first.unmount();
    first.bob.teardown();

    const second = await setup(prefs);
    await second.bobRow();
    act(() => {
      second.cache().addMessage(fromBob("01J00000000000000000000003", "again"));
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Options for bob" })).toBeTruthy());
    await userEvent.click(options());
    expect(await screen.findByRole("menuitem", { name: "Unpin" })).toBeTruthy();
    expect(screen.getByRole("menuitem", { name: "Unmute" })).toBeTruthy();
    second.bob.teardown();
  });

  it("a conversation started from a link to someone offline opens, holds what is written, and stays listed", async () => {
    const prefs = new MemoryPreferenceStore();
    const first = await setup(prefs);
    const CAROL = "c0".repeat(32);
    await first.bobRow();
    await userEvent.click(screen.getByRole("searchbox", { name: "Search people or paste a link" }));
    await userEvent.paste(`tarnwick:peer/${CAROL}?name=carol`);
    await userEvent.click(screen.getByRole("button", { name: "Write to carol" }));
    await screen.findByRole("heading", { name: "carol" });
    expect(screen.getAllByText("offline").length).toBeGreaterThan(0);
    await userEvent.type(screen.getByRole("textbox", { name: "Message" }), "are you there?{Enter}");
    const waiting = await screen.findByText(/1 message waiting/);
    expect(waiting.closest("[role=status]")?.textContent).toContain("are you there?");
    expect(document.querySelector(`[data-peer-id="${CAROL}"]`)?.textContent).toContain("1 waiting");
    first.unmount();
    first.bob.teardown();

    const second = await setup(prefs);
    await waitFor(() => expect(document.querySelector(`[data-peer-id="${CAROL}"]`)?.textContent).toContain("carol"));
    second.bob.teardown();
  });
});

vi.setConfig({ testTimeout: 20_000 });
