// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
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
import { MessagingProvider, type Messaging } from "../messaging-context";
import { PlatformProvider } from "../platform-context";
import { testPlatform } from "../testing/render";
import { DraftStore } from "./composer-rules";
import { ConversationView } from "./ConversationView";
import { at } from "../../engine/testing/at";
import type { MailboxModule } from "../../engine/mailbox/mailbox";

const LOCAL = "a1".repeat(32);
const PEER = "b2".repeat(32);
const OTHER = "c3".repeat(32);

let clock = Date.parse("2025-03-12T09:00:00Z");
const id = () => newUlid((clock += 1000), (n) => crypto.getRandomValues(new Uint8Array(n)));

function message(from: string, body: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: id(),
    senderPeerId: from,
    senderName: from === LOCAL ? "alice" : "bob",
    recipientPeerId: from === LOCAL ? PEER : LOCAL,
    body,
    timestamp: clock,
    encrypted: false,
    messageType: "text",
    ...extra,
  };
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
  const chatChanges = new ChangeNotifier();
  const chat = {
    changes: chatChanges,
    typingPeerIds: new Set<string>(),
    pendingTexts: () => [],
    sendChatMessage: vi.fn(async () => {}),
    sendReaction: vi.fn(),
    sendEditMessage: vi.fn(async () => {}),
    sendDeleteMessage: vi.fn(),
    retryMessage: vi.fn(),
    sendReadReceipts: vi.fn(),
    sendTypingIndicator: vi.fn(),
    conversationOpened: vi.fn(),
  };
  const keyChanges = new ChangeNotifier();
  const keys = {
    changes: keyChanges,
    keyWarnings: new Map<string, KeyWarning>(),
    peerVersions: new Map<string, string>([[PEER, "0.4.4"]]),
    getPeerX25519Key: (peerId: string) => (peerId === PEER ? "k".repeat(64) : undefined),
    dismissKeyWarning: vi.fn(async () => {}),
  };
  const decrypt = vi.fn((m: ChatMessage) => Promise.resolve(m.body.startsWith("enc:") ? m.body.slice(4) : null));
  const messaging: Messaging = {
    cache,
    chat: chat as unknown as ChatModule,
    keys: keys as unknown as KeyPinning,
    decrypt,
  };
  return { cache, chat, keys, decrypt, messaging, chatChanges, keyChanges };
}

type Fake = ReturnType<typeof fakeMessaging>;

function show(fake: Fake, props: { peerId?: string; drafts?: DraftStore } = {}) {
  const drafts = props.drafts ?? new DraftStore();
  const { platform } = testPlatform();
  const ui = (peerId: string) => (
    <PlatformProvider platform={platform}>
      <MessagingProvider messaging={fake.messaging}>
        <ConversationView
          peerId={peerId}
          peerName={peerId === PEER ? "bob" : "carol"}
          identity={{ public_key: LOCAL, fingerprint: LOCAL.slice(-6), display_name: "alice" }}
          linkOpen
          peerKeyVersion={0}
          drafts={drafts}
          sidebarOpen
          onOpenSidebar={() => {}}
          onOpenPeerInfo={() => {}}
        />
      </MessagingProvider>
    </PlatformProvider>
  );
  const view = render(ui(props.peerId ?? PEER));
  return { ...view, switchTo: (peerId: string) => view.rerender(ui(peerId)), drafts };
}

const rows = () => document.querySelectorAll("[data-message-id]");
const box = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });

beforeEach(() => {
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("message list", () => {
  it.each([
    [200, 200],
    [201, 20], // windowed: with nothing measured, the overscan below the first row
  ])(
    "%i messages draw %i rows",
    (count, drawn) => {
      const fake = fakeMessaging();
      for (let i = 0; i < count; i++) fake.cache.addMessage(message(i % 2 ? LOCAL : PEER, `m${i}`));
      show(fake);
      expect(rows()).toHaveLength(drawn);
    },
    // jsdom builds 200 full rows (icons and avatars are SVG) slowly on a busy machine.
    30_000,
  );

  it("says so when empty", () => {
    show(fakeMessaging());
    screen.getByText("No messages yet. Say something.");
  });

  it("shows names, bodies and reactions from a peer as text only", () => {
    const fake = fakeMessaging();
    const m = message(PEER, '<img src=x onerror="alert(1)"> **hi**', { senderName: "<b>bob</b>" });
    fake.cache.addMessage(m);
    fake.cache.addReaction(m.id, "<i>x</i>", PEER);
    const { container } = show(fake);
    expect(container.querySelector("img, b, i")).toBeNull();
    screen.getByText("<b>bob</b>");
    screen.getByRole("button", { name: "<i>x</i> 1" });
    expect(container.querySelector("strong")?.textContent).toBe("hi");
  });

  it("quotes the message replied to, clipped at 80 characters", () => {
    const fake = fakeMessaging();
    const first = message(PEER, "q".repeat(100));
    fake.cache.addMessage(first);
    fake.cache.addMessage(message(LOCAL, "answer", { replyTo: first.id }));
    show(fake);
    screen.getByText(`: ${"q".repeat(80)}...`, { exact: false });
  });

  it.each([
    ["sent", "Sent to network"],
    ["failed", "Failed to send"],
    ["queued", "Queued — peer is offline"],
  ])("marks an own %s message %j", (status, tooltip) => {
    const fake = fakeMessaging();
    const m = message(LOCAL, "mine");
    fake.cache.addMessage(m);
    if (status === "sent") fake.cache.markSent(m.id);
    if (status === "failed") fake.cache.markFailed(m.id);
    show(fake);
    expect(screen.getByRole("img", { name: tooltip }).getAttribute("title")).toBe(tooltip);
    const retry = screen.queryByRole("button", { name: "Retry sending message" });
    expect(retry !== null).toBe(status === "failed");
    if (retry) {
      fireEvent.click(retry);
      expect(fake.chat.retryMessage).toHaveBeenCalledWith(PEER, m.id);
    }
  });

  it.each([
    ["queued", "Sent to mailbox"],
    ["sent", "Sent to mailbox"],
    ["delivered", "Delivered to peer"],
  ])("marks an own %s message that waits in the peer's mailbox %j", (status, tooltip) => {
    const fake = fakeMessaging();
    const m = message(LOCAL, "mine");
    fake.cache.addMessage(m);
    if (status !== "queued") fake.cache.markSent(m.id);
    if (status === "delivered") fake.cache.markDelivered([m.id]);
    const mailbox = { changes: new ChangeNotifier(), isDeposited: (id: string) => id === m.id };
    fake.messaging.mailbox = mailbox as unknown as MailboxModule;
    show(fake);
    expect(screen.getByRole("img", { name: tooltip }).getAttribute("title")).toBe(tooltip);
  });

  it("reacts, deletes and shows the key-change banner with acknowledge", async () => {
    const fake = fakeMessaging();
    const m = message(LOCAL, "mine");
    fake.cache.addMessage(m);
    fake.keys.keyWarnings.set(PEER, { oldKey: "1", newKey: "2" });
    show(fake);
    await userEvent.hover(screen.getByRole("article"));
    await userEvent.click(screen.getByRole("button", { name: "React to message" }));
    await userEvent.click(screen.getByRole("button", { name: "React with 🎉" }));
    expect(fake.chat.sendReaction).toHaveBeenCalledWith(PEER, m.id, "🎉");
    expect(screen.queryByRole("group", { name: "Quick reactions" })).toBeNull();
    screen.getByText("bob's encryption key has changed");
    await userEvent.click(screen.getByRole("button", { name: "acknowledge" }));
    expect(fake.keys.dismissKeyWarning).toHaveBeenCalledWith(PEER);
  });

  it("draws a row's actions while it is pointed at or holds the focus, and only then", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(LOCAL, "first"));
    fake.cache.addMessage(message(PEER, "second"));
    show(fake);
    const rows = screen.getAllByRole("article");
    const [first, second] = [at(rows, 0), at(rows, 1)];
    const actionsIn = (row: HTMLElement) =>
      within(row)
        .queryAllByRole("button")
        .map((b) => b.getAttribute("aria-label"));
    expect([actionsIn(first), actionsIn(second)]).toEqual([[], []]);
    await userEvent.hover(first);
    expect(actionsIn(first)).toEqual(["React to message", "Reply to message", "Edit message", "Delete message"]);
    await userEvent.unhover(first);
    expect(actionsIn(first)).toEqual([]);
    act(() => second.focus());
    expect(actionsIn(second)).toEqual(["React to message", "Reply to message", "Delete message"]);
    act(() => first.focus());
    expect(actionsIn(second)).toEqual([]);
  });

  it("is one Tab stop: arrows move between rows and into a row's actions, Tab leaves for the composer", async () => {
    const fake = fakeMessaging();
    for (const n of [1, 2, 3]) fake.cache.addMessage(message(n === 2 ? PEER : LOCAL, `m${n}`, {}));
    show(fake);
    const box = screen.getByRole("textbox", { name: "Message" });
    // Opening the conversation puts the focus in the composer.
    expect(document.activeElement).toBe(box);
    const rows = screen.getAllByRole("article");
    // The newest row holds the list's one stop.
    expect(rows.map((r) => r.tabIndex)).toEqual([-1, -1, 0]);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(at(rows, 2));
    await userEvent.keyboard("{ArrowUp}");
    expect(document.activeElement).toBe(at(rows, 1));
    await userEvent.keyboard("{ArrowUp}{ArrowUp}");
    expect(document.activeElement).toBe(at(rows, 0));
    await userEvent.keyboard("{End}");
    expect(document.activeElement).toBe(at(rows, 2));
    await userEvent.keyboard("{Home}");
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1, -1]);
    await userEvent.keyboard("{ArrowRight}");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("React to message");
    await userEvent.keyboard("{ArrowRight}");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Reply to message");
    // The row's controls are no Tab stops: Tab goes past the list.
    for (const b of within(at(rows, 0)).getAllByRole("button")) expect(b.tabIndex).toBe(-1);
    await userEvent.keyboard("{Escape}");
    expect(document.activeElement).toBe(at(rows, 0));
    await userEvent.tab();
    expect(document.activeElement).toBe(box);
    // Back in with Shift+Tab: the row last used.
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(at(rows, 0));
  });

  it("returns to the composer when the edit box or the search box is left with Escape", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(LOCAL, "mine"));
    show(fake);
    const box = screen.getByRole("textbox", { name: "Message" });
    await userEvent.hover(screen.getByRole("article"));
    await userEvent.click(screen.getByRole("button", { name: "Edit message" }));
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Edit message" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("textbox", { name: "Edit message" })).toBeNull();
    expect(document.activeElement).toBe(box);
    // Saving goes back to the composer as well (the edit box is gone from under the focus).
    await userEvent.keyboard("{ArrowUp}");
    const editor = screen.getByRole("textbox", { name: "Edit message" });
    expect(document.activeElement).toBe(editor);
    await userEvent.clear(editor);
    await userEvent.type(editor, "mine again{Enter}");
    expect(fake.chat.sendEditMessage).toHaveBeenCalledWith(PEER, expect.any(String), "mine again");
    expect(document.activeElement).toBe(box);
    await userEvent.keyboard("{Control>}f{/Control}");
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search messages" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("textbox", { name: "Search messages" })).toBeNull();
    expect(document.activeElement).toBe(box);
  });

  it.each([
    ["own, for everyone", LOCAL, "Delete for everyone", true],
    ["own, for me", LOCAL, "Delete for me", false],
    ["the peer's, for me", PEER, "Delete for me", false],
  ])("deletes a message (%s) only once confirmed, and leaves its mark", async (_name, from, choice, told) => {
    const fake = fakeMessaging();
    const m = message(from, "doomed");
    fake.cache.addMessage(m);
    fake.chat.sendDeleteMessage.mockImplementation((_peer: string, messageId: string) => {
      fake.cache.deleteMessage(messageId);
    });
    show(fake);
    const row = screen.getByRole("article");
    await userEvent.hover(row);
    await userEvent.click(within(row).getByRole("button", { name: "Delete message" }));
    const dialog = screen.getByRole("alertdialog", { name: "Delete this message?" });
    const offered = within(dialog)
      .getAllByRole("button")
      .map((b) => b.textContent);
    expect(offered).toEqual(
      from === LOCAL ? ["Cancel", "Delete for everyone", "Delete for me"] : ["Cancel", "Delete for me"],
    );
    expect(document.activeElement?.textContent).toBe("Cancel");
    await userEvent.keyboard("{Escape}");
    expect(fake.cache.getMessage(m.id)).toBeDefined();
    await userEvent.hover(screen.getByRole("article"));
    await userEvent.click(screen.getByRole("button", { name: "Delete message" }));
    await userEvent.click(screen.getByRole("button", { name: choice }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(fake.chat.sendDeleteMessage).toHaveBeenCalledTimes(told ? 1 : 0);
    expect(fake.cache.getMessage(m.id)).toBeUndefined();
    expect(screen.queryByText("doomed")).toBeNull();
    screen.getByText("This message was deleted");
  });

  it("clears the chat only once confirmed, saying whose messages go", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "old news"));
    const clear = vi.spyOn(fake.cache, "clearConversation");
    show(fake);
    await userEvent.click(screen.getByRole("button", { name: "Clear chat" }));
    const dialog = screen.getByRole("alertdialog", { name: "Clear this chat?" });
    expect(dialog.textContent).toContain("Every message with bob");
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(clear).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Clear chat" }));
    await userEvent.click(screen.getByRole("button", { name: "Clear chat" }));
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Clear chat" }));
    expect(clear).toHaveBeenCalledWith(LOCAL, PEER);
    await waitFor(() => expect(screen.queryByText("old news")).toBeNull());
  });

  it("announces a new message once its text is known, never while it is being decrypted", async () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "already here"));
    let release: (text: string) => void = () => {};
    fake.decrypt.mockImplementation(() => new Promise<string | null>((r) => (release = r)));
    show(fake);
    const region = screen.getByTestId("arrivals");
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(region.textContent).toBe("");
    act(() => {
      fake.cache.addMessage(message(PEER, "enc:ciphertext", { encrypted: true }));
    });
    await waitFor(() => screen.getByText("decrypting…"));
    expect(region.textContent).toBe("");
    act(() => {
      fake.cache.addMessage(message(LOCAL, "my own words"));
    });
    expect(region.textContent).toBe("");
    await act(() => {
      release("meet at noon");
      return Promise.resolve();
    });
    await waitFor(() => expect(region.textContent).toBe("bob: meet at noon"));
    // The list itself is no live region: it would read "decrypting…".
    expect(screen.getByRole("log").getAttribute("aria-live")).toBe("off");
  });

  it("shows the typing line while the peer types", () => {
    const fake = fakeMessaging();
    fake.chat.typingPeerIds.add(PEER);
    show(fake);
    screen.getByText("bob is typing...");
  });
});

describe("composer", () => {
  it("sends on Enter, breaks the line on Shift+Enter, and refuses more than 5000 characters", async () => {
    const fake = fakeMessaging();
    show(fake);
    await userEvent.type(box(), "hello{Shift>}{Enter}{/Shift}there");
    expect(box().value).toBe("hello\nthere");
    await userEvent.type(box(), "{Enter}");
    expect(fake.chat.sendChatMessage).toHaveBeenCalledWith(PEER, "hello\nthere", undefined);
    expect(box().value).toBe("");
    fireEvent.change(box(), { target: { value: "x".repeat(5001) } });
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(fake.chat.sendChatMessage).toHaveBeenCalledTimes(1);
    // Refused, never cut: the text stays whole for the writer to shorten.
    expect(box().value).toHaveLength(5001);
  });

  it("tells the peer about typing and stops when the message goes", async () => {
    const fake = fakeMessaging();
    show(fake);
    await userEvent.type(box(), "a{Enter}");
    expect(fake.chat.sendTypingIndicator.mock.calls).toEqual([
      [PEER, true],
      [PEER, false],
    ]);
  });

  it("replies with the reply bar, which Escape cancels", async () => {
    const fake = fakeMessaging();
    const theirs = message(PEER, "question?");
    fake.cache.addMessage(theirs);
    show(fake);
    await userEvent.hover(screen.getByRole("article"));
    await userEvent.click(screen.getByRole("button", { name: "Reply to message" }));
    screen.getByText("Replying to");
    expect(document.activeElement).toBe(box());
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByText("Replying to")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Reply to message" }));
    await userEvent.type(box(), "yes{Enter}");
    expect(fake.chat.sendChatMessage).toHaveBeenCalledWith(PEER, "yes", theirs.id);
    expect(screen.queryByText("Replying to")).toBeNull();
  });

  it("edits one's last message on Up in an empty box; Escape cancels, Enter saves", async () => {
    const fake = fakeMessaging();
    const mine = message(LOCAL, "first");
    fake.cache.addMessage(mine);
    fake.cache.addMessage(message(PEER, "theirs"));
    show(fake);
    await userEvent.click(box());
    await userEvent.keyboard("{ArrowUp}");
    const editor = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Edit message" });
    expect(editor.value).toBe("first");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("textbox", { name: "Edit message" })).toBeNull();
    await userEvent.click(box());
    await userEvent.keyboard("{ArrowUp}");
    await userEvent.type(screen.getByRole("textbox", { name: "Edit message" }), "{Shift>}{Enter}{/Shift}more{Enter}");
    expect(fake.chat.sendEditMessage).toHaveBeenCalledWith(PEER, mine.id, "first\nmore");
  });

  it("keeps a draft per conversation", async () => {
    const fake = fakeMessaging();
    const view = show(fake);
    await userEvent.type(box(), "for bob");
    view.switchTo(OTHER);
    expect(box().value).toBe("");
    await userEvent.type(box(), "for carol");
    view.switchTo(PEER);
    expect(box().value).toBe("for bob");
  });
});

describe("read receipts", () => {
  it("wait until the window is focused again", () => {
    const fake = fakeMessaging();
    fake.cache.addMessage(message(PEER, "hi"));
    fake.cache.incrementUnread(PEER);
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    show(fake);
    expect(fake.chat.sendReadReceipts).not.toHaveBeenCalled();
    expect(fake.cache.unreadCounts().get(PEER)).toBe(1);
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(fake.chat.sendReadReceipts).toHaveBeenCalledWith(PEER);
    expect(fake.cache.unreadCounts().has(PEER)).toBe(false);
  });
});

describe("decryption for display", () => {
  it("decrypts the drawn rows and a margin, not the whole conversation", async () => {
    const fake = fakeMessaging();
    for (let i = 0; i < 1000; i++) fake.cache.addMessage(message(PEER, `enc:secret ${i}`, { encrypted: true }));
    show(fake);
    // Decryption starts at the page's next idle moment: wait for every drawn row to show its text.
    await waitFor(() =>
      expect(within(screen.getByRole("log")).queryAllByText(/^secret \d+$/).length).toBe(rows().length),
    );
    expect(rows().length).toBeGreaterThan(0);
    expect(fake.decrypt.mock.calls.length).toBeGreaterThan(0);
    expect(fake.decrypt.mock.calls.length).toBeLessThanOrEqual(60);
  });
});

describe("search", () => {
  it("shows the matches alone with a count, and steps through them", async () => {
    const fake = fakeMessaging();
    for (const body of ["a cat", "dog", "Cat food", "cats"]) fake.cache.addMessage(message(PEER, body));
    show(fake);
    await userEvent.click(screen.getByRole("button", { name: "Search messages" }));
    const input = screen.getByRole("textbox", { name: "Search messages" });
    expect(document.activeElement).toBe(input);
    await userEvent.type(input, "cat");
    expect(screen.getByRole("status").textContent).toBe("3 results 1/3");
    expect(rows()).toHaveLength(3);
    await userEvent.click(screen.getByRole("button", { name: "Previous result" }));
    expect(screen.getByRole("status").textContent).toBe("3 results 3/3");
    await userEvent.click(screen.getByRole("button", { name: "Close search" }));
    expect(rows()).toHaveLength(4);
  });
});
