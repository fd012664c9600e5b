import { useState, type ReactNode } from "react";
import type { ContactBook } from "../../engine/contacts/contact-book";
import { Identicon } from "../identicon";
import { Button } from "../ui/button";
import { matcher } from "./conversation-list";

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-1 px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{children}</h2>;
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

/** The most peers the new-group form lists at once; more are found by name. */
export const FORM_PEERS = 50;

/** The form's choices, in order: every ticked one, and up to FORM_PEERS others that match `find`. */
export function formChoices(
  peers: readonly { peerId: string; name: string }[],
  ticked: ReadonlySet<string>,
  find: string,
): { peerId: string; name: string }[] {
  const match = matcher(find);
  let others = 0;
  return peers.filter((p) => ticked.has(p.peerId) || (others < FORM_PEERS && match(p.name, p.peerId) && ++others > 0));
}

export interface NewGroupProps {
  /** Online peers other than oneself. */
  online: readonly { peerId: string; name: string }[];
  onCreate: (name: string, members: string[]) => Promise<void>;
}

/** "+ new group" while more than one peer is online, and its form (the groups are in the conversation list). */
export function NewGroup({ online, onCreate }: NewGroupProps) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [find, setFind] = useState("");
  const reset = () => {
    setOpen(false);
    setName("");
    setTicked(new Set());
    setError(null);
    setFind("");
  };
  const request = newGroupRequest(name, ticked);
  const create = () => {
    if (!request) return;
    onCreate(request.name, request.members).then(reset, (e: unknown) =>
      setError(e instanceof Error ? e.message : String(e)),
    );
  };
  const canCreate = online.length > 1;
  const offered = open ? formChoices(formPeers(online, ticked), ticked, find) : [];
  // An open form stays while peers come and go, ticked ones included.
  if (!canCreate && !open) return null;
  return (
    <section aria-label="groups">
      {canCreate && !open ? (
        <Button
          variant="ghost"
          size="sm"
          className="w-full justify-start text-muted-foreground"
          onClick={() => setOpen(true)}
        >
          + new group
        </Button>
      ) : null}
      {open ? (
        <form
          aria-label="New group"
          className="space-y-2 rounded-md border border-border p-2"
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
          {online.length > FORM_PEERS ? (
            <input
              aria-label="Find members"
              placeholder="Find members..."
              value={find}
              onChange={(e) => setFind(e.target.value)}
              className="h-8 w-full rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
            />
          ) : null}
          <ul className="max-h-40 space-y-0.5 overflow-y-auto">
            {offered.map((p) => (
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
          <li key={r.peerId} data-peer-id={r.peerId} className="flex items-center gap-2 px-2 py-1 text-sm">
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
