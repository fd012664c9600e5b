import { MessageSquarePlus, PanelLeftClose, Search, Settings, Waypoints } from "lucide-react";
import { useDeferredValue, useId, useMemo, useState, type MouseEvent, type ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import type { SessionState } from "../../engine/transport/session-controller";
import { relayStatusText } from "./relay-status";
import { groupedFingerprint } from "../fingerprint";
import { Identicon } from "../identicon";
import { plural } from "../plural";
import { APP_VERSION } from "../text";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { Input } from "../ui/input";
import { StatusDot } from "../ui/status-dot";
import { sidebarRows, type ConversationEntry, type MarkAction, type PeerEntry } from "./conversation-list";
import { stripScheme, type NodeEntry } from "./layout-rules";
import { parsePeerInput, type PeerInput } from "./peer-link";
import { SidebarList } from "./SidebarList";

export interface SidebarProps {
  open: boolean;
  narrow: boolean;
  state: Readonly<SessionState> | null;
  nodes: Omit<NodeEntry, "peers">[];
  /** The one count of peers online the screens show (oneself not counted). */
  peerCount: number;
  conversations: readonly ConversationEntry[];
  contacts: readonly PeerEntry[];
  /** Every other peer online, in the order to list them. */
  online: readonly PeerEntry[];
  ownId: string;
  /** Contact requests (and whatever else asks for an answer) above the list. */
  requests?: ReactNode;
  /** The new-group form, below the list. */
  groupForm?: ReactNode;
  selected: string | null;
  selectedNode: string | null;
  identity: IdentityInfo | null;
  settingsOpen: boolean;
  timeOf: (at: number) => string;
  onSelectPeer: (id: string) => void;
  /** A conversation asked for by a pasted link or id. */
  onStartConversation: (peerId: string, name?: string) => void;
  onMark: (action: MarkAction) => void;
  onContactRequest?: (peerId: string) => void;
  onSelectNode: (url: string) => void;
  onToggleSettings: () => void;
  onToggleSidebar: () => void;
  onEmptyClick: () => void;
  /** The list's size before it is measured (tests). */
  listRect?: { width: number; height: number };
}

/** The search box: a name or id to find, or a link or id to start a conversation from. */
function SearchBox({
  query,
  onQuery,
  read,
  nameOf,
  onStart,
}: {
  query: string;
  onQuery: (q: string) => void;
  read: PeerInput;
  nameOf: (peerId: string, linkName?: string) => string;
  onStart: (peerId: string, name?: string) => void;
}) {
  const errorId = useId();
  const start = () => {
    if (read.kind === "peer") onStart(read.peerId, read.name);
  };
  return (
    <div className="space-y-1 border-b border-border px-3 py-2">
      <div className="relative">
        <Search aria-hidden className="pointer-events-none absolute top-2.5 left-2.5 size-4 text-muted-foreground" />
        <Input
          type="search"
          aria-label="Search people or paste a link"
          placeholder="Search, or paste a tarnwick: link"
          value={query}
          spellCheck={false}
          autoComplete="off"
          aria-invalid={read.kind === "invalid" || undefined}
          aria-describedby={read.kind === "invalid" ? errorId : undefined}
          onChange={(e) => onQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              start();
            } else if (e.key === "Escape" && query !== "") {
              e.preventDefault();
              onQuery("");
            }
          }}
          className="h-9 pl-8"
        />
      </div>
      {read.kind === "invalid" ? (
        <p id={errorId} role="alert" className="px-1 text-xs text-danger">
          {read.error}
        </p>
      ) : null}
      {read.kind === "peer" ? (
        <Button size="sm" variant="outline" className="w-full justify-start" onClick={start}>
          <MessageSquarePlus aria-hidden />
          <span className="min-w-0 truncate">
            Write to <bdi>{nameOf(read.peerId, read.name)}</bdi>
          </span>
        </Button>
      ) : null}
    </div>
  );
}

/** The sidebar: search, relays, what asks for an answer, then conversations, contacts and peers online. */
export function Sidebar(p: SidebarProps) {
  const [query, setQuery] = useState("");
  const [archivedOpen, setArchivedOpen] = useState(false);
  // Typing stays at the keyboard's pace: the list follows when React has time.
  const deferred = useDeferredValue(query);
  const read = useMemo(() => parsePeerInput(deferred, p.ownId), [deferred, p.ownId]);
  // A pasted link or id shows that peer if it is listed.
  const filter = read.kind === "peer" ? read.peerId : read.kind === "invalid" ? "" : deferred;
  const rows = useMemo(
    () =>
      sidebarRows({
        conversations: p.conversations,
        contacts: p.contacts,
        online: p.online,
        query: filter,
        archivedOpen,
      }),
    [p.conversations, p.contacts, p.online, filter, archivedOpen],
  );
  const nowRead = parsePeerInput(query, p.ownId);
  const nameOf = (peerId: string, linkName?: string) =>
    p.conversations.find((c) => c.id === peerId)?.name ??
    p.online.find((o) => o.peerId === peerId)?.name ??
    linkName ??
    `Unknown (${peerId.slice(-6)})`;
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
      <div className="flex h-14 shrink-0 items-center justify-between gap-2 border-b border-border px-4">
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
      <SearchBox
        query={query}
        onQuery={setQuery}
        read={nowRead}
        nameOf={nameOf}
        onStart={(peerId, name) => {
          setQuery("");
          p.onStartConversation(peerId, name);
        }}
      />
      <section aria-label="Peers" className="flex min-h-0 flex-1 flex-col">
        <div className="max-h-[40%] shrink-0 overflow-y-auto px-3 pt-2 [&>section+*]:mt-3" onClick={onListClick}>
          <section aria-label="Relays">
            <div className="flex items-baseline justify-between px-1">
              <h2 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">
                {p.nodes.length > 0 ? "Nodes" : "Relay"}
              </h2>
              <span role="status" className="truncate pl-2 text-xs text-muted-foreground">
                {relayStatusText(p.state)}
              </span>
            </div>
            <p className="px-1 text-xs text-muted-foreground">
              {p.peerCount === 0 ? "No peers online" : `${plural(p.peerCount, "peer")} online`}
            </p>
            {p.nodes.length > 0 ? (
              <ul className="mt-1 space-y-0.5">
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
                  </li>
                ))}
              </ul>
            ) : null}
          </section>
          {p.requests}
        </div>
        <SidebarList
          rows={rows}
          selected={p.selected}
          timeOf={p.timeOf}
          onSelect={p.onSelectPeer}
          onMark={p.onMark}
          onToggleArchived={() => setArchivedOpen((o) => !o)}
          onContactRequest={p.onContactRequest}
          onEmptyClick={p.onEmptyClick}
          initialRect={p.listRect}
        />
      </section>
      {p.groupForm ? <div className="shrink-0 px-3 pb-2">{p.groupForm}</div> : null}
      {p.identity ? (
        <div className="flex shrink-0 items-center gap-2.5 border-t border-border px-4 py-3">
          <Identicon publicKey={p.identity.public_key} size={20} />
          <span className="min-w-0 flex-1 truncate text-sm" title={p.identity.public_key}>
            {p.identity.display_name ?? ""} ·{" "}
            <span className="font-mono text-xs text-muted-foreground">{groupedFingerprint(p.identity.public_key)}</span>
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
