import { Users } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { ContactBook } from "../../engine/contacts/contact-book";
import type { GroupRecord } from "../../engine/groups/group-store";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import { Identicon } from "../identicon";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { StatusDot, type DotTone } from "../ui/status-dot";

const PRESENCE_TONE: Record<PeerPresence, DotTone> = { online: "success", away: "warning", offline: "neutral" };

const rowButton =
  "flex min-w-0 flex-1 items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60";

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-1 px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{children}</h2>;
}

function Badge({ count }: { count: number }) {
  return (
    <span
      aria-label={`${count} unread`}
      className="ml-auto rounded-full bg-primary px-1.5 text-[0.7rem] leading-5 font-semibold text-primary-foreground"
    >
      {count}
    </span>
  );
}

/** The label of a peer without a known name. */
export function unknownLabel(peerId: string): string {
  return `Unknown (${peerId.slice(-6)})`;
}

/** What "create" may do: a trimmed name and at least one ticked peer. */
export function newGroupRequest(name: string, ticked: ReadonlySet<string>): { name: string; members: string[] } | null {
  const trimmed = name.trim();
  return trimmed !== "" && ticked.size > 0 ? { name: trimmed, members: [...ticked] } : null;
}

/** The peers the form offers: those online, and any ticked one that has gone since. */
function formPeers(online: readonly { peerId: string; name: string }[], ticked: ReadonlySet<string>) {
  const listed = new Set(online.map((p) => p.peerId));
  return [
    ...online,
    ...[...ticked].filter((id) => !listed.has(id)).map((peerId) => ({ peerId, name: unknownLabel(peerId) })),
  ];
}

export interface GroupsSectionProps {
  groups: readonly GroupRecord[];
  unread: ReadonlyMap<string, number>;
  selected: string | null;
  /** Online peers other than oneself, for the new-group form. */
  online: readonly { peerId: string; name: string }[];
  onSelect: (groupId: string) => void;
  onCreate: (name: string, members: string[]) => Promise<void>;
}

/** "groups": every group, and "+ new group" while more than one peer is online. */
export function GroupsSection({ groups, unread, selected, online, onSelect, onCreate }: GroupsSectionProps) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const reset = () => {
    setOpen(false);
    setName("");
    setTicked(new Set());
    setError(null);
  };
  const request = newGroupRequest(name, ticked);
  const create = () => {
    if (!request) return;
    onCreate(request.name, request.members).then(reset, (e: unknown) =>
      setError(e instanceof Error ? e.message : String(e)),
    );
  };
  const canCreate = online.length > 1;
  // An open form stays while peers come and go, ticked ones included.
  if (groups.length === 0 && !canCreate && !open) return null;
  return (
    <section aria-label="groups">
      <Heading>groups</Heading>
      <ul className="space-y-0.5">
        {groups.map((g) => {
          const count = unread.get(g.id) ?? 0;
          return (
            <li key={g.id} data-group-id={g.id} className="flex">
              <button
                type="button"
                onClick={() => onSelect(g.id)}
                aria-current={selected === g.id ? "true" : undefined}
                className={cn(rowButton, selected === g.id && "bg-background-accent", count > 0 && "font-semibold")}
              >
                <Users aria-hidden className="size-4 shrink-0 text-muted-foreground" />
                <bdi className="min-w-0 flex-1 truncate">{g.name}</bdi>
                {count > 0 ? (
                  <Badge count={count} />
                ) : (
                  <span className="text-xs text-muted-foreground">{g.members.length}</span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      {canCreate && !open ? (
        <Button
          variant="ghost"
          size="sm"
          className="mt-1 w-full justify-start text-muted-foreground"
          onClick={() => setOpen(true)}
        >
          + new group
        </Button>
      ) : null}
      {open ? (
        <form
          aria-label="New group"
          className="mt-1 space-y-2 rounded-md border border-border p-2"
          onSubmit={(e) => {
            e.preventDefault();
            create();
          }}
        >
          <input
            autoFocus
            aria-label="Group name"
            placeholder="Group name..."
            value={name}
            onChange={(e) => setName(e.target.value)}
            className="h-8 w-full rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
          />
          <ul className="max-h-40 space-y-0.5 overflow-y-auto">
            {formPeers(online, ticked).map((p) => (
              <li key={p.peerId}>
                <label className="flex items-center gap-2 px-1 text-sm">
                  <input
                    type="checkbox"
                    checked={ticked.has(p.peerId)}
                    onChange={(e) => {
                      const next = new Set(ticked);
                      if (e.target.checked) next.add(p.peerId);
                      else next.delete(p.peerId);
                      setTicked(next);
                    }}
                  />
                  <bdi className="truncate">{p.name}</bdi>
                </label>
              </li>
            ))}
          </ul>
          {error ? (
            <p role="alert" className="text-xs text-danger">
              {error}
            </p>
          ) : null}
          <div className="flex gap-1">
            <Button type="submit" size="sm" disabled={!request}>
              create
            </Button>
            <Button type="button" size="sm" variant="ghost" onClick={reset}>
              cancel
            </Button>
          </div>
        </form>
      ) : null}
    </section>
  );
}

export interface ContactRequestsSectionProps {
  requests: readonly { peerId: string; name: string }[];
  onRespond: (peerId: string, accepted: boolean) => void;
}

/** "contact requests": each incoming pending request with accept and decline. */
export function ContactRequestsSection({ requests, onRespond }: ContactRequestsSectionProps) {
  if (requests.length === 0) return null;
  return (
    <section aria-label="contact requests">
      <Heading>contact requests</Heading>
      <ul className="space-y-0.5">
        {requests.map((r) => (
          <li
            key={r.peerId}
            data-peer-id={r.peerId}
            className="flex items-center gap-2 px-2 py-1 text-sm"
            title={r.peerId}
          >
            <Identicon publicKey={r.peerId} size={20} />
            <bdi className="min-w-0 flex-1 truncate">{r.name}</bdi>
            <Button
              size="sm"
              variant="outline"
              aria-label={`accept ${r.name}`}
              onClick={() => onRespond(r.peerId, true)}
            >
              accept
            </Button>
            <Button
              size="sm"
              variant="ghost"
              aria-label={`decline ${r.name}`}
              onClick={() => onRespond(r.peerId, false)}
            >
              decline
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export interface ContactsSectionProps {
  contacts: readonly { peerId: string; name: string; presence: PeerPresence; unread: number }[];
  selected: string | null;
  onSelect: (peerId: string) => void;
}

/** "contacts": every accepted contact with presence and unread count. */
export function ContactsSection({ contacts, selected, onSelect }: ContactsSectionProps) {
  if (contacts.length === 0) return null;
  return (
    <section aria-label="contacts">
      <Heading>contacts</Heading>
      <ul className="space-y-0.5">
        {contacts.map((c) => (
          <li key={c.peerId} data-peer-id={c.peerId} className="flex" title={c.peerId}>
            <button
              type="button"
              onClick={() => onSelect(c.peerId)}
              aria-current={selected === c.peerId ? "true" : undefined}
              className={cn(
                rowButton,
                selected === c.peerId && "bg-background-accent",
                c.unread > 0 && "font-semibold",
              )}
            >
              <span className="relative">
                <Identicon publicKey={c.peerId} size={20} />
                <StatusDot
                  tone={PRESENCE_TONE[c.presence]}
                  className="absolute -right-0.5 -bottom-0.5 size-2 shadow-none"
                />
              </span>
              <span className="min-w-0 flex-1 truncate">
                <bdi>{c.name}</bdi>
                {c.presence === "offline" ? " (offline)" : c.presence === "away" ? " (away)" : ""}
              </span>
              {c.unread > 0 ? <Badge count={c.unread} /> : null}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The contact state of one peer as the screens show it. */
export type ContactView = "none" | "requested" | "incoming" | "contact";

export function contactView(book: ContactBook | undefined, peerId: string): ContactView {
  const state = book?.contactState(peerId);
  if (!state) return "none";
  if (state.status === "accepted") return "contact";
  return state.direction === "outgoing" ? "requested" : "incoming";
}

/** The contact line of the peer-info dialog. */
export function PeerInfoContact({
  view,
  onRequest,
  onRespond,
}: {
  view: ContactView;
  onRequest: () => void;
  onRespond: (accepted: boolean) => void;
}) {
  return (
    <div className="flex items-center gap-2">
      <span className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">Contact</span>
      {view === "contact" ? <span>Contact</span> : null}
      {view === "requested" ? <span className="text-muted-foreground">Request sent</span> : null}
      {view === "none" ? (
        <Button size="sm" variant="outline" onClick={onRequest}>
          Add contact
        </Button>
      ) : null}
      {view === "incoming" ? (
        <>
          <Button size="sm" onClick={() => onRespond(true)}>
            Accept
          </Button>
          <Button size="sm" variant="ghost" onClick={() => onRespond(false)}>
            Decline
          </Button>
        </>
      ) : null}
    </div>
  );
}
