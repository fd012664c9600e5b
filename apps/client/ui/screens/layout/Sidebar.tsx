import { PanelLeftClose, Settings, UserPlus, Waypoints } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import type { SessionState } from "../../engine/transport/session-controller";
import { relayStatusText } from "./relay-status";
import { Identicon } from "../identicon";
import { APP_VERSION } from "../text";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { StatusDot, type DotTone } from "../ui/status-dot";
import { stripScheme, type NodeEntry } from "./layout-rules";

const PRESENCE_TONE: Record<PeerPresence, DotTone> = { online: "success", away: "warning", offline: "neutral" };

export interface SidebarPeer {
  peerId: string;
  name: string;
  own: boolean;
  version?: string;
  presence: PeerPresence;
  linkOpen: boolean;
  /** The peer runs a version that does not prove its links: it is not linked and is sent nothing. */
  unverifiable?: boolean;
  unread: number;
  /** "none": no contact record (offer a request); "requested": ours is pending; absent: nothing to show. */
  contact?: "none" | "requested";
}

export interface SidebarProps {
  open: boolean;
  narrow: boolean;
  state: Readonly<SessionState> | null;
  nodes: (Omit<NodeEntry, "peers"> & { peers: SidebarPeer[] })[];
  /**
   * Online peers no node row lists: all of them when there are no nodes, and
   * those the relay's map has not placed yet (still pickable).
   */
  flatPeers: SidebarPeer[];
  recent: { peerId: string; name: string; unread: number }[];
  /** Groups, contact requests and contacts come with their features; the slots are here. */
  groups?: ReactNode;
  contactRequests?: ReactNode;
  contacts?: ReactNode;
  selected: string | null;
  selectedNode: string | null;
  identity: IdentityInfo | null;
  settingsOpen: boolean;
  onSelectPeer(peerId: string): void;
  onContactRequest?(peerId: string): void;
  onSelectNode(url: string): void;
  onToggleSettings: () => void;
  onToggleSidebar: () => void;
  onEmptyClick(): void;
}

function Unread({ count }: { count: number }) {
  if (count <= 0) return null;
  return (
    <span
      aria-label={`${count} unread`}
      className="ml-auto rounded-full bg-primary px-1.5 text-[0.7rem] leading-5 font-semibold text-primary-foreground"
    >
      {count}
    </span>
  );
}

function PeerRow({
  peer,
  selected,
  onSelect,
  onContactRequest,
}: {
  peer: SidebarPeer;
  selected: boolean;
  onSelect: () => void;
  onContactRequest?: () => void;
}) {
  return (
    <li
      data-peer-id={peer.peerId}
      data-link={peer.linkOpen ? "open" : "none"}
      className="flex items-center gap-1"
      title={peer.peerId}
    >
      <button
        type="button"
        onClick={onSelect}
        aria-current={selected ? "true" : undefined}
        className={cn(
          "flex min-w-0 flex-1 items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60",
          selected && "bg-background-accent",
          peer.unread > 0 && "font-semibold",
        )}
      >
        <span className="relative">
          <Identicon publicKey={peer.peerId} size={24} />
          <StatusDot
            tone={peer.own ? "success" : PRESENCE_TONE[peer.presence]}
            className="absolute -right-0.5 -bottom-0.5 size-2 shadow-none"
          />
        </span>
        <span className="min-w-0 flex-1 truncate">
          <bdi>{peer.name}</bdi>
          {peer.own ? " (you)" : ""}
          {peer.version ? <span className="text-xs text-muted-foreground"> (v{peer.version})</span> : null}
          {peer.unverifiable ? (
            <span className="block truncate text-xs text-muted-foreground">
              uses an older version that cannot be verified
            </span>
          ) : null}
        </span>
        <Unread count={peer.unread} />
      </button>
      {!peer.own && peer.contact === "requested" ? (
        <span className="text-xs text-muted-foreground">requested</span>
      ) : null}
      {!peer.own && peer.contact === "none" && onContactRequest ? (
        <Button
          variant="ghost"
          size="icon"
          className="size-6 [&_svg]:size-3.5"
          aria-label="Send contact request"
          title="Send contact request"
          onClick={onContactRequest}
        >
          <UserPlus aria-hidden />
        </Button>
      ) : null}
      {peer.own ? null : (
        <span
          role="img"
          aria-label={peer.linkOpen ? "Direct link open" : "No direct link"}
          title={peer.linkOpen ? "Direct link open" : "No direct link"}
          className={cn("size-1.5 shrink-0 rounded-full", peer.linkOpen ? "bg-success" : "bg-muted-foreground/40")}
        />
      )}
    </li>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-1 px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{children}</h2>;
}

/** The sidebar: relays with their peers, groups, contacts, recent conversations and the own identity. */
export function Sidebar(p: SidebarProps) {
  const noPeers = (p.state?.peers.length ?? 0) === 0;
  const onListClick = (e: MouseEvent) => {
    if (e.target === e.currentTarget) p.onEmptyClick();
  };
  return (
    <aside
      aria-label="Sidebar"
      aria-hidden={!p.open || undefined}
      inert={!p.open || undefined}
      className={cn(
        "flex shrink-0 flex-col overflow-hidden border-r border-border bg-card/50 transition-[width] duration-300",
        p.open ? (p.narrow ? "w-full" : "w-[300px]") : "w-0 border-r-0",
      )}
    >
      <div className="flex h-14 items-center justify-between gap-2 border-b border-border px-4">
        <div className="flex items-center gap-2">
          <div className="flex size-7 items-center justify-center rounded-lg bg-gradient-to-br from-primary to-[oklch(0.6_0.16_220)] text-primary-foreground">
            <Waypoints aria-hidden className="size-4" />
          </div>
          <span className="font-semibold tracking-tight">tarnwick</span>
          <span className="text-xs text-muted-foreground">v{APP_VERSION}</span>
        </div>
        <Button
          variant="ghost"
          size="icon"
          className="size-8"
          aria-label="Collapse sidebar"
          title="Collapse sidebar"
          onClick={p.onToggleSidebar}
        >
          <PanelLeftClose aria-hidden />
        </Button>
      </div>
      <div className="flex-1 overflow-y-auto px-3 py-4 [&>section+*]:mt-4" onClick={onListClick}>
        <section aria-label="Peers">
          <div className="flex items-baseline justify-between px-1">
            <h2 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">
              {p.nodes.length > 0 ? "Nodes" : `peers (${p.flatPeers.length})`}
            </h2>
            <span role="status" className="truncate pl-2 text-xs text-muted-foreground">
              {relayStatusText(p.state)}
            </span>
          </div>
          {p.nodes.length > 0 ? (
            <ul className="mt-1 space-y-1">
              {p.nodes.map((node) => (
                <li key={node.url}>
                  <button
                    type="button"
                    onClick={() => p.onSelectNode(node.url)}
                    aria-current={p.selectedNode === node.url ? "true" : undefined}
                    className={cn(
                      "flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-xs outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60",
                      p.selectedNode === node.url && "bg-background-accent",
                    )}
                  >
                    <StatusDot tone={node.tone} pulse={node.pulse} />
                    <span className="min-w-0 flex-1 truncate font-mono">
                      {stripScheme(node.url)}
                      {node.version ? ` (v${node.version})` : ""}
                    </span>
                    <span className="text-muted-foreground">({node.peerCount}p)</span>
                  </button>
                  {node.peers.length > 0 ? (
                    <ul className="ml-3 space-y-0.5 border-l border-border pl-1">
                      {node.peers.map((peer) => (
                        <PeerRow
                          key={peer.peerId}
                          peer={peer}
                          selected={p.selected === peer.peerId}
                          onSelect={() => p.onSelectPeer(peer.peerId)}
                          onContactRequest={p.onContactRequest ? () => p.onContactRequest?.(peer.peerId) : undefined}
                        />
                      ))}
                    </ul>
                  ) : null}
                </li>
              ))}
            </ul>
          ) : null}
          {p.nodes.length === 0 || p.flatPeers.length > 0 ? (
            <ul className="mt-1 space-y-0.5">
              {p.flatPeers.map((peer) => (
                <PeerRow
                  key={peer.peerId}
                  peer={peer}
                  selected={p.selected === peer.peerId}
                  onSelect={() => p.onSelectPeer(peer.peerId)}
                  onContactRequest={p.onContactRequest ? () => p.onContactRequest?.(peer.peerId) : undefined}
                />
              ))}
            </ul>
          ) : null}
          {noPeers && !p.groups ? <p className="px-1 pt-1 text-sm text-muted-foreground">No peers online</p> : null}
        </section>
        {p.groups}
        {p.contactRequests}
        {p.contacts}
        {p.recent.length > 0 ? (
          <section aria-label="recent">
            <Heading>recent</Heading>
            <ul className="space-y-0.5">
              {p.recent.map((r) => (
                <li key={r.peerId}>
                  <button
                    type="button"
                    onClick={() => p.onSelectPeer(r.peerId)}
                    aria-current={p.selected === r.peerId ? "true" : undefined}
                    className={cn(
                      "flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60",
                      p.selected === r.peerId && "bg-background-accent",
                      r.unread > 0 && "font-semibold",
                    )}
                  >
                    <StatusDot tone="neutral" />
                    <span className="min-w-0 flex-1 truncate">
                      <bdi>{r.name}</bdi> (offline)
                    </span>
                    <Unread count={r.unread} />
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
      </div>
      {p.identity ? (
        <div className="flex items-center gap-2.5 border-t border-border px-4 py-3">
          <Identicon publicKey={p.identity.public_key} size={20} />
          <span className="min-w-0 flex-1 truncate text-sm" title={p.identity.public_key}>
            {p.identity.display_name ?? ""} ·{" "}
            <span className="font-mono text-xs text-muted-foreground">{p.identity.fingerprint}</span>
          </span>
          <Button
            variant={p.settingsOpen ? "secondary" : "ghost"}
            size="icon"
            className="size-8"
            aria-label="Settings"
            aria-pressed={p.settingsOpen}
            title="Settings"
            onClick={p.onToggleSettings}
          >
            <Settings aria-hidden />
          </Button>
        </div>
      ) : null}
    </aside>
  );
}
