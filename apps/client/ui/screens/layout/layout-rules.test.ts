import { describe, expect, it } from "vitest";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import type { NetworkTopology } from "../../engine/transport/relay-protocol";
import {
  layoutReducer,
  mainView,
  nodeList,
  recentPeers,
  SIDEBAR_KEY,
  storedSidebarOpen,
  storeSidebarOpen,
  windowTitle,
  type LayoutState,
} from "./layout-rules";
import { at } from "../../engine/testing/at";

const base: LayoutState = { conversation: null, node: null, settings: false, sidebarOpen: true };

describe("layout state", () => {
  it.each([
    [false, true],
    [true, false],
  ])("selecting a conversation on a narrow screen (%s) leaves the sidebar open: %s", (narrow, open) => {
    const s = layoutReducer(
      { ...base, node: "wss://n", settings: true },
      { type: "selectConversation", id: "p", narrow },
    );
    expect(s).toEqual({ conversation: "p", node: null, settings: false, sidebarOpen: open });
  });

  it("settings clear both selections and close again", () => {
    const open = layoutReducer({ ...base, conversation: "p" }, { type: "toggleSettings", narrow: false });
    expect(open).toEqual({ ...base, settings: true });
    expect(layoutReducer(open, { type: "toggleSettings", narrow: false }).settings).toBe(false);
  });

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["garbage", true],
  ])("a stored sidebar value %j means open: %s", (stored, open) => {
    const prefs = new MemoryPreferenceStore();
    if (stored !== null) prefs.set(SIDEBAR_KEY, stored);
    expect(storedSidebarOpen(prefs)).toBe(open);
  });

  it("the sidebar value survives a restart", () => {
    const prefs = new MemoryPreferenceStore();
    storeSidebarOpen(prefs, false);
    expect(storedSidebarOpen(prefs)).toBe(false);
  });

  it("an unreadable store means open", () => {
    const broken = {
      get: () => {
        throw new Error("denied");
      },
      set: () => {},
      remove: () => {},
    };
    expect(storedSidebarOpen(broken)).toBe(true);
  });
});

describe("main area", () => {
  const online = (id: string) => id === "on";
  const named = (id: string) => id === "off";
  const group = (id: string) => id === "g";
  it.each([
    [{ settings: true, conversation: "on" }, "settings"],
    [{ conversation: "on" }, "direct"],
    [{ node: "wss://n" }, "node"],
    [{ conversation: "off" }, "direct"],
    [{ conversation: "nobody" }, "landing"],
    [{ conversation: "g" }, "group"],
    [{}, "landing"],
  ])("%j shows %s", (patch, kind) => {
    expect(mainView({ ...base, ...patch }, online, named, group).kind).toBe(kind);
  });
});

describe("node list", () => {
  const topology: NetworkTopology = {
    servers: [
      { url: "wss://b.test", peerCount: 2, geo: null, version: "1.2" },
      { url: "wss://a.test", peerCount: 0, geo: null },
    ],
    peers: [
      { peerId: "me", displayName: "me", fingerprint: "", serverUrl: "wss://b.test", geo: null },
      { peerId: "p1", displayName: "p1", fingerprint: "", serverUrl: "wss://b.test", geo: null },
    ],
  };

  it("adds directory relays the topology lacks, sorts by URL and counts other peers", () => {
    const nodes = nodeList(topology, ["wss://c.test", "wss://a.test"], "wss://b.test", false, "me");
    expect(nodes.map((n) => [n.url, n.version, n.peerCount, n.tone, n.peers.length])).toEqual([
      ["wss://a.test", undefined, 0, "neutral", 0],
      ["wss://b.test", "1.2", 1, "success", 2],
      ["wss://c.test", undefined, 0, "neutral", 0],
    ]);
  });

  it("other nodes pulse in the warning colour while hopping", () => {
    const a = at(nodeList(topology, [], "wss://b.test", true, "me"), 0);
    expect([a.tone, a.pulse]).toEqual(["warning", true]);
  });

  it("lists peers the relay announced before its map under the connected relay, once, and counts them", () => {
    const announced = [
      { peerId: "p1", displayName: "p1" },
      { peerId: "fresh", displayName: "fresh" },
    ];
    const placed = (connected: string | null) =>
      nodeList(topology, [], connected, false, "me", announced).map((n) => [
        n.url,
        n.peerCount,
        n.peers.map((p) => p.peerId),
      ]);
    expect(placed("wss://b.test")).toEqual([
      ["wss://a.test", 0, []],
      ["wss://b.test", 2, ["me", "p1", "fresh"]],
    ]);
    expect(placed("wss://a.test")).toEqual([
      ["wss://a.test", 1, ["fresh"]],
      ["wss://b.test", 1, ["me", "p1"]],
    ]);
    // A relay the list does not hold places nobody: they stay in the flat list.
    expect(placed("wss://elsewhere.test").flatMap(([, , ids]) => ids)).toEqual(["me", "p1"]);
  });

  it("is empty with no topology and an empty directory", () => {
    expect(nodeList(null, [], null, false, "me")).toEqual([]);
  });
});

describe("recent conversations", () => {
  it("leave out oneself, topology peers, contacts, groups and nameless peers", () => {
    const out = recentPeers(
      ["me", "online", "contact", "g1", "nameless", "old"],
      { ownId: "me", topology: new Set(["online"]), contacts: new Set(["contact"]), groups: new Set(["g1"]) },
      (id) => (id === "nameless" ? undefined : id),
    );
    expect(out).toEqual([{ peerId: "old", name: "old" }]);
  });
});

it.each([
  [0, "tarnwick"],
  [3, "(3) tarnwick"],
])("the window title with %i unread is %j", (n, title) => expect(windowTitle(n)).toBe(title));
