import type { PreferenceStore } from "../../engine/core/preferences";
import type { NetworkTopology, TopologyPeer } from "../../engine/transport/relay-protocol";
import type { DotTone } from "../ui/status-dot";

export const SIDEBAR_KEY = "tarnwick:sidebar";
/** Windows narrower than this get the narrow layout. */
export const NARROW_QUERY = "(max-width: 639px)";

/** Open unless the store says "false"; an unreadable store leaves it open. */
export function storedSidebarOpen(prefs: PreferenceStore): boolean {
  try {
    return prefs.get(SIDEBAR_KEY) !== "false";
  } catch {
    return true;
  }
}

export function storeSidebarOpen(prefs: PreferenceStore, open: boolean): void {
  try {
    prefs.set(SIDEBAR_KEY, String(open));
  } catch {
    // The sidebar still toggles; it just will not be remembered.
  }
}

export interface LayoutState {
  conversation: string | null;
  node: string | null;
  settings: boolean;
  sidebarOpen: boolean;
}

export type LayoutAction =
  | { type: "selectConversation"; id: string; narrow: boolean }
  | { type: "selectNode"; url: string; narrow: boolean }
  | { type: "toggleSettings"; narrow: boolean }
  | { type: "closeConversation" }
  | { type: "toggleSidebar" }
  | { type: "setSidebar"; open: boolean };

/** The layout's selections; on a narrow screen picking something hides the sidebar. */
export function layoutReducer(state: LayoutState, action: LayoutAction): LayoutState {
  switch (action.type) {
    case "selectConversation":
      return {
        conversation: action.id,
        node: null,
        settings: false,
        sidebarOpen: action.narrow ? false : state.sidebarOpen,
      };
    case "selectNode":
      return {
        conversation: null,
        node: action.url,
        settings: false,
        sidebarOpen: action.narrow ? false : state.sidebarOpen,
      };
    case "toggleSettings":
      return state.settings
        ? { ...state, settings: false }
        : { conversation: null, node: null, settings: true, sidebarOpen: action.narrow ? false : state.sidebarOpen };
    case "closeConversation":
      return { ...state, conversation: null, node: null, settings: false };
    case "toggleSidebar":
      return { ...state, sidebarOpen: !state.sidebarOpen };
    case "setSidebar":
      return { ...state, sidebarOpen: action.open };
  }
}

export type MainView =
  | { kind: "settings" }
  | { kind: "direct"; peerId: string; online: boolean }
  | { kind: "node"; url: string }
  | { kind: "group"; groupId: string }
  | { kind: "landing" };

/**
 * What fills the main area, by precedence: settings; an online peer's
 * conversation; a node; an offline peer with a known name; a group; else
 * the landing view.
 */
export function mainView(
  state: LayoutState,
  isOnline: (peerId: string) => boolean,
  hasKnownName: (peerId: string) => boolean,
  isGroup: (id: string) => boolean,
): MainView {
  if (state.settings) return { kind: "settings" };
  const id = state.conversation;
  if (id && !isGroup(id) && isOnline(id)) return { kind: "direct", peerId: id, online: true };
  if (state.node) return { kind: "node", url: state.node };
  if (id && !isGroup(id) && hasKnownName(id)) return { kind: "direct", peerId: id, online: false };
  if (id && isGroup(id)) return { kind: "group", groupId: id };
  return { kind: "landing" };
}

export function stripScheme(url: string): string {
  return url.replace(/^wss?:\/\//, "");
}

export interface NodeEntry {
  url: string;
  version?: string;
  /** Peers on the node other than oneself. */
  peerCount: number;
  tone: DotTone;
  pulse: boolean;
  peers: TopologyPeer[];
}

/**
 * The relays to list: the topology's, plus the directory's that it lacks
 * (with no peers and no version), sorted by URL. Peers the connected relay
 * has announced but its last map does not hold yet are on that relay: they
 * are listed (and counted) under it rather than apart until the next map.
 */
export function nodeList(
  topology: NetworkTopology | null,
  directoryUrls: readonly string[],
  connectedUrl: string | null,
  hopping: boolean,
  ownId: string,
  announced: readonly { peerId: string; displayName?: string }[] = [],
): NodeEntry[] {
  const servers = new Map<string, { version?: string }>();
  for (const s of topology?.servers ?? []) servers.set(s.url, { version: s.version });
  for (const url of directoryUrls) if (!servers.has(url)) servers.set(url, {});
  const peers = [...(topology?.peers ?? [])];
  if (connectedUrl !== null && servers.has(connectedUrl)) {
    const mapped = new Set(peers.map((p) => p.peerId));
    for (const p of announced) {
      if (mapped.has(p.peerId)) continue;
      mapped.add(p.peerId);
      peers.push({
        peerId: p.peerId,
        displayName: p.displayName ?? "",
        fingerprint: p.peerId.slice(-6),
        serverUrl: connectedUrl,
        geo: null,
      });
    }
  }
  return [...servers]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([url, { version }]) => {
      const onNode = peers.filter((p) => p.serverUrl === url);
      const connected = url === connectedUrl;
      return {
        url,
        version,
        peerCount: onNode.filter((p) => p.peerId !== ownId).length,
        tone: connected ? "success" : hopping ? "warning" : "neutral",
        pulse: !connected && hopping,
        peers: onNode,
      };
    });
}

/**
 * Peers with a direct conversation that no other section lists: not
 * oneself, not on the topology, not accepted contacts, not groups, and
 * with a known name.
 */
export function recentPeers(
  partners: readonly string[],
  exclude: { ownId: string; topology: ReadonlySet<string>; contacts: ReadonlySet<string>; groups: ReadonlySet<string> },
  nameOf: (peerId: string) => string | undefined,
): { peerId: string; name: string }[] {
  const out: { peerId: string; name: string }[] = [];
  for (const peerId of partners) {
    if (
      peerId === exclude.ownId ||
      exclude.topology.has(peerId) ||
      exclude.contacts.has(peerId) ||
      exclude.groups.has(peerId)
    ) {
      continue;
    }
    const name = nameOf(peerId);
    if (name) out.push({ peerId, name });
  }
  return out;
}

export function unreadTotal(counts: ReadonlyMap<string, number>): number {
  let total = 0;
  for (const n of counts.values()) total += n;
  return total;
}

export function windowTitle(unread: number): string {
  return unread > 0 ? `(${unread}) tarnwick` : "tarnwick";
}

export { plural } from "../plural";

/** A peer's name from what is known: the online name, the stored one, else "Unknown (<last six>)". */
export function peerLabel(peerId: string, ...names: (string | null | undefined)[]): string {
  for (const n of names) if (n) return n;
  return `Unknown (${peerId.slice(-6)})`;
}
