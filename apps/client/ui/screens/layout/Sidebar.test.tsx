// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { at } from "../../engine/testing/at";
import {
  applyMark,
  audibleUnread,
  CONVERSATIONS_KEY,
  isArchived,
  loadMarks,
  NO_MARKS,
  onlinePeerCount,
  storeMarks,
  type ConversationEntry,
  type PeerEntry,
} from "./conversation-list";
import { Sidebar, type SidebarProps } from "./Sidebar";

const OWN = "a1".repeat(32);
const id = (n: number) => n.toString(16).padStart(64, "0");
const BO = id(0xb0);
const CY = id(0xc1);
const GROUP = "01J00000000000000000000GRP";

function conversation(over: Partial<ConversationEntry> & { id: string; name: string }): ConversationEntry {
  return {
    kind: "direct",
    preview: "hello",
    lastAt: 1_000,
    lastId: "01J00000000000000000000001",
    unread: 0,
    pinned: false,
    muted: false,
    archived: false,
    presence: "online",
    linkOpen: true,
    ...over,
  };
}

function peer(n: number, name = `peer ${n}`): PeerEntry {
  return { peerId: id(n), name, presence: "online", linkOpen: false, unread: 0 };
}

function renderSidebar(over: Partial<SidebarProps> = {}) {
  const props: SidebarProps = {
    open: true,
    narrow: false,
    state: null,
    nodes: [],
    peerCount: 0,
    conversations: [],
    contacts: [],
    online: [],
    ownId: OWN,
    selected: null,
    selectedNode: null,
    identity: null,
    settingsOpen: false,
    timeOf: (t) => `t${t}`,
    onSelectPeer: vi.fn(),
    onStartConversation: vi.fn(),
    onMark: vi.fn(),
    onSelectNode: vi.fn(),
    onToggleSettings: vi.fn(),
    onToggleSidebar: vi.fn(),
    onEmptyClick: vi.fn(),
    listRect: { width: 300, height: 600 },
    ...over,
  };
  const view = render(<Sidebar {...props} />);
  return { ...view, props, rerender: (next: Partial<SidebarProps>) => view.rerender(<Sidebar {...props} {...next} />) };
}

const list = () => screen.getByRole("list", { name: "Conversations and people" });
/** The visible rows' texts, headings included, top to bottom. */
const rowTexts = () =>
  within(list())
    .queryAllByRole("listitem")
    .map((li) => (li.querySelector("h2, bdi, p")?.textContent ?? "").trim());
const search = () => screen.getByRole("searchbox", { name: "Search people or paste a link" });

afterEach(cleanup);

describe("the conversation list", () => {
  it("lists conversations first by activity, pinned on top, then contacts, then everyone else online", () => {
    renderSidebar({
      conversations: [
        conversation({ id: BO, name: "bo", lastAt: 2_000 }),
        conversation({ id: GROUP, name: "team", kind: "group", lastAt: 3_000, presence: undefined, members: 3 }),
        conversation({ id: CY, name: "cy", lastAt: 1_000, pinned: true }),
        conversation({ id: id(0xd1), name: "new", lastAt: null, lastId: "", preview: null }),
      ],
      contacts: [peer(0xe1, "eve"), { ...peer(0xb0, "bo") }],
      online: [peer(0xf1, "fay"), peer(0xb0, "bo"), peer(0xe1, "eve")],
    });
    expect(rowTexts()).toEqual([
      "Conversations",
      "cy",
      "team",
      "bo",
      "new",
      "Contacts",
      "eve",
      "Online on the relay",
      "fay",
    ]);
    expect(screen.getByText("No messages yet")).toBeTruthy();
    // A conversation row says what a person sees, in text: name, presence, unread count.
    renderSidebar({ conversations: [conversation({ id: BO, name: "bo", unread: 3, presence: "away" })] });
    const row = at(document.querySelectorAll<HTMLElement>(`[data-peer-id="${BO}"]`), -1);
    const button = within(row).getByRole("button", { name: /^bo\b.*away.*hello 3 unread$/ });
    expect(button.textContent).not.toContain(BO);
    within(button).getByRole("img", { name: "3 unread" });
    expect(row.getAttribute("title")).toBeNull();
  });

  it("offers pin, mute and archive for each conversation, and keeps archived ones behind a row of their own", async () => {
    const onMark = vi.fn();
    const { rerender } = renderSidebar({
      onMark,
      conversations: [
        conversation({ id: BO, name: "bo", lastId: "01J00000000000000000000009" }),
        conversation({ id: CY, name: "cy", archived: true }),
      ],
    });
    expect(rowTexts()).toEqual(["Conversations", "bo", ""]);
    const archivedRow = screen.getByRole("button", { name: "Archived (1)" });
    expect(archivedRow.getAttribute("aria-expanded")).toBe("false");
    await userEvent.click(archivedRow);
    expect(rowTexts()).toEqual(["Conversations", "bo", "", "cy"]);

    for (const [item, action] of [
      ["Pin", { type: "pin", id: BO }],
      ["Mute", { type: "mute", id: BO }],
      ["Archive", { type: "archive", id: BO, lastId: "01J00000000000000000000009" }],
    ] as const) {
      await userEvent.click(screen.getByRole("button", { name: "Options for bo" }));
      await userEvent.click(await screen.findByRole("menuitem", { name: item }));
      expect(onMark).toHaveBeenLastCalledWith(action);
    }
    await userEvent.click(screen.getByRole("button", { name: "Options for cy" }));
    expect(screen.queryByRole("menuitem", { name: "Pin" })).toBeNull();
    await userEvent.click(await screen.findByRole("menuitem", { name: "Unarchive" }));
    expect(onMark).toHaveBeenLastCalledWith({ type: "unarchive", id: CY });

    rerender({ conversations: [conversation({ id: BO, name: "bo", pinned: true, muted: true, unread: 2 })] });
    expect(screen.getByText("pinned")).toBeTruthy();
    expect(screen.getByText("muted")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Options for bo" }));
    expect(await screen.findByRole("menuitem", { name: "Unpin" })).toBeTruthy();
    expect(screen.getByRole("menuitem", { name: "Unmute" })).toBeTruthy();
  });

  it("keeps the marks in the preferences, and reads a damaged value as none", () => {
    const prefs = new MemoryPreferenceStore();
    let marks = NO_MARKS;
    for (const action of [
      { type: "pin", id: BO },
      { type: "mute", id: CY },
      { type: "archive", id: GROUP, lastId: "01J00000000000000000000005" },
      { type: "start", id: CY, name: "cy" },
      { type: "start", id: CY },
    ] as const) {
      marks = applyMark(marks, action);
    }
    storeMarks(prefs, marks);
    const read = loadMarks(prefs);
    expect([...read.pinned]).toEqual([BO]);
    expect([...read.muted]).toEqual([CY]);
    expect([...read.archived]).toEqual([[GROUP, "01J00000000000000000000005"]]);
    // A later link without a name keeps the one given before.
    expect([...read.started]).toEqual([[CY, "cy"]]);
    // Archiving unpins.
    expect(applyMark(read, { type: "archive", id: BO, lastId: "" }).pinned.has(BO)).toBe(false);

    for (const damaged of ["not json", "[1,2]", '{"pinned":"x","muted":[1,null],"archived":[],"started":{"a":5}}']) {
      prefs.set(CONVERSATIONS_KEY, damaged);
      const m = loadMarks(prefs);
      expect([m.pinned.size, m.muted.size, m.archived.size, m.started.size]).toEqual([0, 0, 0, 0]);
    }
  });

  it.each([
    ["no newer message", "01J5", "01J5", false, true],
    ["a newer message", "01J5", "01J6", false, false],
    ["a newer message while muted", "01J5", "01J6", true, true],
  ])(
    "an archived conversation with %s (archived at %s, newest %s, muted: %s) stays archived: %s",
    (_what, archivedAt, lastId, muted, archived) => {
      const marks = applyMark(NO_MARKS, { type: "archive", id: BO, lastId: archivedAt });
      expect(isArchived(marks, BO, lastId, muted)).toBe(archived);
      expect(isArchived(NO_MARKS, BO, lastId, muted)).toBe(false);
    },
  );

  it("counts unread messages of muted conversations out of the window title, and each peer once", () => {
    const counts = new Map([
      [BO, 2],
      [CY, 5],
      [GROUP, 1],
    ]);
    expect(audibleUnread(counts, new Set([CY]))).toBe(3);
    expect(
      onlinePeerCount([{ peerId: BO }, { peerId: OWN }], [{ peerId: BO }, { peerId: CY }, { peerId: OWN }], OWN),
    ).toBe(2);
  });
});

describe("the sidebar's search", () => {
  it("filters every section by name, accents and case aside, or by part of the id", async () => {
    renderSidebar({
      conversations: [conversation({ id: BO, name: "Bö Ek" }), conversation({ id: CY, name: "cy", archived: true })],
      contacts: [peer(0xe1, "eve")],
      online: [peer(0xf1, "fay"), peer(0xabcdef, "zed")],
    });
    await userEvent.type(search(), "bo");
    expect(rowTexts()).toEqual(["Conversations", "Bö Ek"]);
    await userEvent.clear(search());
    // Archived conversations are found too.
    await userEvent.type(search(), "CY");
    expect(rowTexts()).toEqual(["Conversations", "cy"]);
    await userEvent.clear(search());
    await userEvent.type(search(), "abcde");
    expect(rowTexts()).toEqual(["Online on the relay", "zed"]);
    await userEvent.clear(search());
    await userEvent.type(search(), "nobody");
    expect(screen.getByText("No one found for “nobody”")).toBeTruthy();
    await userEvent.type(search(), "{Escape}");
    expect((search() as HTMLInputElement).value).toBe("");
    expect(rowTexts()).toContain("fay");
  });

  it("starts a conversation from a pasted link or id, and says what is wrong with a bad one", async () => {
    const onStartConversation = vi.fn();
    renderSidebar({ onStartConversation, online: [peer(0xb0, "bo")] });
    await userEvent.click(search());
    await userEvent.paste(`tarnwick:peer/${CY}?name=Cy%20Berg`);
    await userEvent.click(screen.getByRole("button", { name: "Write to Cy Berg" }));
    expect(onStartConversation).toHaveBeenLastCalledWith(CY, "Cy Berg");
    expect((search() as HTMLInputElement).value).toBe("");

    // An id the relay lists shows that peer's name, and Enter starts it.
    await userEvent.click(search());
    await userEvent.paste(BO);
    expect(screen.getByRole("button", { name: "Write to bo" })).toBeTruthy();
    expect(rowTexts()).toEqual(["Online on the relay", "bo"]);
    await userEvent.type(search(), "{Enter}");
    expect(onStartConversation).toHaveBeenLastCalledWith(BO, undefined);

    await userEvent.paste(`tarnwick:peer/${CY.slice(1)}`);
    const error = screen.getByRole("alert");
    expect(error.textContent).toContain("64 hexadecimal characters; it has 63");
    expect(search().getAttribute("aria-invalid")).toBe("true");
    expect(search().getAttribute("aria-describedby")).toBe(error.id);
    await userEvent.type(search(), "{Enter}");
    expect(onStartConversation).toHaveBeenCalledTimes(2);
  });
});

describe("a relay with ten thousand peers online", () => {
  const many = Array.from({ length: 10_000 }, (_, i) =>
    peer(0x100000 + i + 1, `peer ${String(i + 1).padStart(5, "0")}`),
  );

  it("puts only a window of rows in the page, which follows the scrolling and the search", async () => {
    const onSelectPeer = vi.fn();
    renderSidebar({ online: many, onSelectPeer, conversations: [conversation({ id: BO, name: "bo" })] });
    const rows = () => within(list()).queryAllByRole("listitem");
    expect(rows().length).toBeLessThan(40);
    expect(at(rows(), 0).getAttribute("aria-setsize")).toBe(String(10_000 + 3));
    expect(rowTexts().slice(0, 4)).toEqual(["Conversations", "bo", "Online on the relay", "peer 00001"]);

    // Scrolled far down: the rows there, and still only a window of them.
    const scroller = screen.getByTestId("sidebar-list");
    act(() => {
      scroller.scrollTop = 40 * 5_000;
      fireEvent.scroll(scroller);
    });
    expect(rows().length).toBeLessThan(40);
    expect(rowTexts()).toContain("peer 04999");
    expect(rowTexts()).not.toContain("peer 00001");

    act(() => {
      scroller.scrollTop = 0;
      fireEvent.scroll(scroller);
    });
    await userEvent.type(search(), "peer 0999");
    expect(rowTexts()).toEqual(["Online on the relay", ...Array.from({ length: 10 }, (_, i) => `peer 0999${i}`)]);
    await userEvent.click(screen.getByText("peer 09993"));
    expect(onSelectPeer).toHaveBeenCalledWith(id(0x100000 + 9_993));
  });
});
