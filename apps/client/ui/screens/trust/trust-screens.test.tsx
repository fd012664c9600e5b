// @vitest-environment jsdom
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChangeNotifier } from "../../engine/change-notifier";
import type { CommandBridge } from "../../engine/core/bridge";
import { Metrics } from "../../engine/core/metrics";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { newUlid } from "../../engine/core/random";
import { realTimers } from "../../engine/core/timers";
import type { ChatModule } from "../../engine/messaging/chat";
import { ConversationCache, type ChatMessage } from "../../engine/messaging/conversation-cache";
import type { KeyPinning, KeyWarning } from "../../engine/messaging/key-pinning";
import type { TimelineEvent, TrustModule } from "../../engine/trust/trust";
import type { GroupsModule } from "../../engine/groups/groups";
import { DraftStore } from "../conversation/composer-rules";
import { ConversationView } from "../conversation/ConversationView";
import { GroupConversationView } from "../conversation/GroupConversationView";
import { MessagingProvider, type Messaging } from "../messaging-context";
import { PlatformProvider } from "../platform-context";
import { testPlatform } from "../testing/render";
import { sameNameWarning, withEvents } from "./trust-rules";
import { BlockedPeersSection } from "./TrustSettings";
import { MessageRequestsSection, NewDeviceBanner, NotMeExplanation } from "./TrustViews";

const LOCAL = "a1".repeat(32);
const PEER = "b2".repeat(32);
const OTHER = "c3".repeat(32);

let clock = Date.parse("2026-05-02T09:00:00Z");
const bytes = (b: Uint8Array) => void crypto.getRandomValues(b);

function message(from: string, body: string): ChatMessage {
  clock += 1000;
  return {
    id: newUlid(clock, bytes),
    senderPeerId: from,
    senderName: from === LOCAL ? "alice" : "bob",
    recipientPeerId: from === LOCAL ? PEER : LOCAL,
    body,
    timestamp: clock,
    encrypted: false,
    messageType: "text",
  };
}

function event(text: string): TimelineEvent {
  clock += 1000;
  return { id: newUlid(clock, bytes), conversation: PEER, kind: "safety-number-changed", text, at: clock };
}

function fakeTrust() {
  const changes = new ChangeNotifier();
  const state = {
    request: false,
    blocked: false,
    verified: false,
    events: [] as TimelineEvent[],
  };
  const trust = {
    changes,
    isRequest: () => state.request,
    isBlocked: () => state.blocked,
    isVerified: () => state.verified,
    eventsOf: () => state.events,
    block: vi.fn(() => {
      state.blocked = true;
      changes.notify();
    }),
    unblock: vi.fn(() => {
      state.blocked = false;
      changes.notify();
    }),
    acceptRequest: vi.fn(() => {
      state.request = false;
      changes.notify();
    }),
    deleteRequest: vi.fn(),
  };
  return { state, trust };
}

function fakeMessaging() {
  const bridge: CommandBridge = { call: () => Promise.resolve(null) };
  const { loggers } = testPlatform().platform;
  const cache = new ConversationCache({
    bridge,
    loggers,
    metrics: new Metrics(new MemoryPreferenceStore()),
    timers: realTimers,
    idle: (task) => (queueMicrotask(task), () => {}),
  });
  const chat = {
    changes: new ChangeNotifier(),
    typingPeerIds: new Set<string>(),
    sendChatMessage: vi.fn(async () => {}),
    sendReadReceipts: vi.fn(),
    sendGroupReadReceipts: vi.fn(),
    sendTypingIndicator: vi.fn(),
    pendingTexts: () => [],
    conversationOpened: vi.fn(),
  };
  const keys = {
    changes: new ChangeNotifier(),
    keyWarnings: new Map<string, KeyWarning>(),
    peerVersions: new Map<string, string>(),
    getPeerX25519Key: (peerId: string) => (peerId === PEER ? "k".repeat(64) : undefined),
    dismissKeyWarning: vi.fn(async () => {}),
  };
  const { state, trust } = fakeTrust();
  const messaging: Messaging = {
    cache,
    chat: chat as unknown as ChatModule,
    keys: keys as unknown as KeyPinning,
    trust: trust as unknown as TrustModule,
    decrypt: (m) => Promise.resolve(m.body),
  };
  return { cache, chat, keys, trust, state, messaging };
}

type Fake = ReturnType<typeof fakeMessaging>;

function show(fake: Fake, nameWarning: string | null = null) {
  const { platform } = testPlatform();
  const onOpenSafetyNumber = vi.fn();
  render(
    <PlatformProvider platform={platform}>
      <MessagingProvider messaging={fake.messaging}>
        <ConversationView
          peerId={PEER}
          peerName="bob"
          identity={{ public_key: LOCAL, fingerprint: LOCAL.slice(-6), display_name: "alice" }}
          linkOpen
          peerKeyVersion={0}
          drafts={new DraftStore()}
          sidebarOpen
          onOpenSidebar={() => {}}
          onOpenPeerInfo={() => {}}
          onOpenSafetyNumber={onOpenSafetyNumber}
          nameWarning={nameWarning}
        />
      </MessagingProvider>
    </PlatformProvider>,
  );
  return { onOpenSafetyNumber };
}

const box = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
async function write(text: string) {
  await userEvent.type(box(), text);
  await userEvent.keyboard("{Enter}");
}

beforeEach(() => {
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a changed key", () => {
  it("asks before the first send; Cancel sends nothing, Send anyway sends and is not asked again for that key", async () => {
    const fake = fakeMessaging();
    fake.keys.keyWarnings.set(PEER, { oldKey: "1", newKey: "2" });
    show(fake);
    await write("are you there?");
    const ask = await screen.findByRole("alertdialog", { name: "Send anyway?" });
    expect(ask.textContent).toContain("Your safety number with bob changed");
    expect(fake.chat.sendChatMessage).not.toHaveBeenCalled();
    await userEvent.click(within(ask).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(fake.chat.sendChatMessage).not.toHaveBeenCalled();

    await write("are you there?");
    await userEvent.click(await screen.findByRole("button", { name: "Send anyway" }));
    expect(fake.chat.sendChatMessage).toHaveBeenCalledWith(PEER, "are you there?", undefined);
    await write("second");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(fake.chat.sendChatMessage).toHaveBeenCalledTimes(2);
  });

  it("sends at once without a changed key; the dialog's verify opens the safety number", async () => {
    const fake = fakeMessaging();
    const { onOpenSafetyNumber } = show(fake);
    await write("hello");
    expect(fake.chat.sendChatMessage).toHaveBeenCalledTimes(1);

    fake.keys.keyWarnings.set(PEER, { oldKey: "1", newKey: "2" });
    fake.keys.changes.notify();
    await write("again");
    await userEvent.click(await screen.findByRole("button", { name: "Verify safety number" }));
    expect(onOpenSafetyNumber).toHaveBeenCalled();
    expect(fake.chat.sendChatMessage).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a changed key", { changed: true, verified: false }, "safety number changed", false],
    ["a verified key", { changed: false, verified: true }, "verified", true],
    ["neither", { changed: false, verified: false }, null, true],
  ])("the header with %s says %j and shows the encrypted badge: %s", (_what, key, badge, encrypted) => {
    const fake = fakeMessaging();
    if (key.changed) fake.keys.keyWarnings.set(PEER, { oldKey: "1", newKey: "2" });
    fake.state.verified = key.verified;
    show(fake);
    const header = screen.getByRole("banner");
    if (badge) within(header).getByText(badge);
    expect(within(header).queryByText("safety number changed") !== null).toBe(badge === "safety number changed");
    expect(within(header).queryByText("encrypted") !== null).toBe(encrypted);
  });

  it("shows the conversation's events among its messages, in time order", () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "before"));
    fake.state.events = [event("Your safety number with bob changed")];
    fake.cache.addMessage(message(PEER, "after"));
    show(fake);
    const log = screen.getByRole("log", { name: "Messages" });
    const text = log.textContent ?? "";
    expect(text.indexOf("before")).toBeLessThan(text.indexOf("Your safety number with bob changed"));
    expect(text.indexOf("Your safety number with bob changed")).toBeLessThan(text.indexOf("after"));
  });
});

describe("requests and blocking in the conversation", () => {
  it("a request shows who it is with the same-name warning, and Accept, Delete and Block act on it", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "hi, it's bob"));
    fake.state.request = true;
    show(fake, "Same name as your contact bob");
    const bar = screen.getByRole("region", { name: "Message request" });
    within(bar).getByText("Same name as your contact bob");
    // And in the header.
    within(screen.getByRole("banner")).getByText("Same name as your contact bob");
    await userEvent.click(within(bar).getByRole("button", { name: "Delete message request from bob" }));
    expect(fake.trust.deleteRequest).toHaveBeenCalledWith(PEER);
    await userEvent.click(within(bar).getByRole("button", { name: "Block bob" }));
    expect(fake.trust.block).toHaveBeenCalledWith(PEER, "bob");
    // A blocked peer's composer is replaced.
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    const blocked = screen.getByRole("region", { name: "Blocked" });
    await userEvent.click(within(blocked).getByRole("button", { name: "Unblock" }));
    expect(fake.trust.unblock).toHaveBeenCalledWith(PEER);
    box();
  });

  it("accepting takes the bar away and keeps the composer; only then is the request's sender told it was read", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "hi"));
    fake.state.request = true;
    show(fake);
    expect(fake.chat.sendReadReceipts).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Accept message request from bob" }));
    expect(screen.queryByRole("region", { name: "Message request" })).toBeNull();
    box();
    await waitFor(() => expect(fake.chat.sendReadReceipts).toHaveBeenCalledWith(PEER));
  });

  it("the header blocks", async () => {
    const fake = fakeMessaging();
    show(fake);
    await userEvent.click(within(screen.getByRole("banner")).getByRole("button", { name: "Block bob" }));
    expect(fake.trust.block).toHaveBeenCalledWith(PEER, "bob");
    expect(screen.queryByRole("button", { name: "Block bob" })).toBeNull();
  });
});

describe("same names", () => {
  const contacts = [{ peerId: PEER, name: "bob" }];
  it.each([
    ["a stranger named like a contact", OTHER, "Bob", contacts, [], "Same name as your contact bob"],
    ["the contact itself", PEER, "bob", contacts, [{ peerId: OTHER, name: "carol" }], null],
    [
      "a stranger named like another listed peer",
      OTHER,
      "dave",
      [],
      [{ peerId: PEER, name: "dave" }],
      "Same name as another peer, dave",
    ],
    [
      "a contact named like a stranger",
      PEER,
      "bob",
      contacts,
      [{ peerId: OTHER, name: "bob" }],
      "Same name as another peer, bob",
    ],
    ["a name no one else has", OTHER, "erin", contacts, [{ peerId: PEER, name: "bob" }], null],
  ])("%s", (_what, peerId, name, cs, others, warning) => {
    expect(sameNameWarning(peerId, name, cs, others)).toBe(warning);
  });

  it("the requests section lists each request with its warning and buttons", async () => {
    const onOpen = vi.fn();
    const onBlock = vi.fn();
    render(
      <MessageRequestsSection
        requests={[
          { peerId: OTHER, name: "bob", warning: "Same name as your contact bob" },
          { peerId: PEER, name: "erin", warning: null },
        ]}
        selected={null}
        onOpen={onOpen}
        onAccept={vi.fn()}
        onDelete={vi.fn()}
        onBlock={onBlock}
      />,
    );
    const section = screen.getByRole("region", { name: "Message requests" });
    within(section).getByText("Message requests (2)");
    expect(
      within(section)
        .getAllByRole("note")
        .map((n) => n.textContent),
    ).toEqual(["Same name as your contact bob"]);
    // The fingerprint tells the two apart: 16 digits, grouped.
    within(section).getByText("c3c3 c3c3 c3c3 c3c3");
    await userEvent.click(within(section).getByRole("button", { name: "Block bob" }));
    expect(onBlock).toHaveBeenCalledWith(OTHER);
    await userEvent.click(within(section).getByText("erin"));
    expect(onOpen).toHaveBeenCalledWith(PEER);
  });
});

describe("events among messages", () => {
  it("merges by id, keeping both orders", () => {
    const a = message(PEER, "a");
    const e1 = event("one");
    const b = message(PEER, "b");
    const e2 = event("two");
    expect(withEvents([a, b], [e1, e2]).map((m) => m.body)).toEqual(["a", "one", "b", "two"]);
    expect(withEvents([], [e1]).map((m) => m.body)).toEqual(["one"]);
    const list = [a];
    expect(withEvents(list, [])).toBe(list);
  });
});

describe("a new device", () => {
  it("is announced with its time; This wasn't me explains the rotation before leading to it", async () => {
    const onMine = vi.fn();
    const onRotate = vi.fn();
    const at = Date.parse("2026-05-02T10:11:00Z");
    const onNotMine = vi.fn();
    const { rerender } = render(
      <NewDeviceBanner
        notice={{ deviceId: "d".repeat(32), at, proven: false }}
        onMine={onMine}
        onNotMine={onNotMine}
      />,
    );
    screen.getByText(/only the relay says so/);
    rerender(
      <NewDeviceBanner notice={{ deviceId: "d".repeat(32), at, proven: true }} onMine={onMine} onNotMine={onNotMine} />,
    );
    screen.getByText(/It proved it holds your identity's key/);
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toContain("A new device signed in with your identity");
    expect(banner.textContent).toContain(
      new Date(at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }),
    );
    await userEvent.click(within(banner).getByRole("button", { name: "This was me" }));
    expect(onMine).toHaveBeenCalled();
    await userEvent.click(within(banner).getByRole("button", { name: "This wasn't me" }));
    expect(onNotMine).toHaveBeenCalled();
    cleanup();
    render(<NotMeExplanation onRotate={onRotate} onClose={() => {}} />);
    const explained = screen.getByRole("alertdialog");
    expect(explained.textContent).toContain("The only remedy is to rotate your identity");
    await userEvent.click(within(explained).getByRole("button", { name: "Rotate identity" }));
    expect(onRotate).toHaveBeenCalled();
  });
});

describe("a group the user was removed from", () => {
  const GROUP = "01JZZZZZZZZZZZZZZZZZZZZZZZ";
  function showGroup(members: string[], events: TimelineEvent[]) {
    const fake = fakeMessaging();
    fake.state.events = events;
    const groups = {
      changes: new ChangeNotifier(),
      store: { getGroupKey: () => "k".repeat(64) },
      canRemoveMembers: () => false,
      pendingTexts: () => [],
      readGroupMessage: (m: ChatMessage) => Promise.resolve(m.body),
    };
    const messaging = { ...fake.messaging, groups: groups as unknown as GroupsModule };
    const { platform } = testPlatform();
    render(
      <PlatformProvider platform={platform}>
        <MessagingProvider messaging={messaging}>
          <GroupConversationView
            group={{ id: GROUP, name: "club", members }}
            identity={{ public_key: LOCAL, fingerprint: LOCAL.slice(-6), display_name: "alice" }}
            memberName={(id) => (id === PEER ? "bob" : "carol")}
            drafts={new DraftStore()}
            sidebarOpen
            onOpenSidebar={() => {}}
            onLeft={() => {}}
          />
        </MessagingProvider>
      </PlatformProvider>,
    );
  }

  it.each([
    ["a member", [PEER, LOCAL], [], true, null],
    ["removed", [PEER], ["You were removed from this group"], false, "You were removed from this group"],
    ["no longer in the members otherwise", [PEER], [], false, "You are no longer a member of this group."],
  ])("as %s", (_what, members, texts, composing, status) => {
    showGroup(
      members,
      texts.map((t) => ({ ...event(t), conversation: GROUP, kind: "you-were-removed" as const })),
    );
    expect(screen.queryByRole("textbox", { name: "Message" }) !== null).toBe(composing);
    if (status) screen.getAllByText(status, { exact: false });
    expect(screen.queryByRole("region", { name: "Not a member" }) === null).toBe(composing);
    for (const t of texts) within(screen.getByRole("log", { name: "Messages" })).getByText(t);
  });

  it("says 1 member, not 1 members", () => {
    showGroup([LOCAL], []);
    screen.getByText("1 member");
  });
});

describe("blocking from settings", () => {
  it("blocks by a pasted public key, refuses anything else, lists the blocked with Unblock", async () => {
    const fake = fakeMessaging();
    const blocked: { peerId: string; name: string; at: number }[] = [];
    const trust = fake.trust as unknown as Record<string, unknown>;
    trust.blockedPeers = () => blocked;
    trust.block = vi.fn((peerId: string, name: string) => {
      blocked.push({ peerId, name, at: 0 });
      fake.trust.changes.notify();
    });
    const { platform } = testPlatform();
    render(
      <PlatformProvider platform={platform}>
        <MessagingProvider messaging={fake.messaging}>
          <BlockedPeersSection />
        </MessagingProvider>
      </PlatformProvider>,
    );
    screen.getByText("No one is blocked.");
    const field = screen.getByRole("textbox", { name: "Public key to block" });
    await userEvent.type(field, "c3c3 not a key");
    await userEvent.click(screen.getByRole("button", { name: "Block" }));
    screen.getByText("A public key is 64 hex digits");
    expect(trust.block).not.toHaveBeenCalled();
    await userEvent.clear(field);
    await userEvent.type(field, `${OTHER.slice(0, 32).toUpperCase()} ${OTHER.slice(32)}`);
    await userEvent.click(screen.getByRole("button", { name: "Block" }));
    expect(trust.block).toHaveBeenCalledWith(OTHER, "");
    await userEvent.click(screen.getByRole("button", { name: `Unblock ${OTHER.slice(-6)}` }));
    expect(fake.trust.unblock).toHaveBeenCalledWith(OTHER);
  });
});
