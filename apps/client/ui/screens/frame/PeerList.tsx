import { SessionPhase, type SessionState } from "../../engine/transport/session-controller";
import { Identicon } from "../identicon";
import { cn } from "../ui/cn";

/** Where the session stands with its relay, in a few words. */
export function relayStatusText(state: Readonly<SessionState> | null): string {
  if (!state || state.phase === SessionPhase.Idle || state.phase === SessionPhase.Loading) return "Starting…";
  if (state.phase === SessionPhase.Ended) return "Offline";
  if (state.connected && state.connectedServerUrl) return `Relay ${relayHost(state.connectedServerUrl)}`;
  if (state.reconnectAttempt > 0) return `Reconnecting to the relay (attempt ${state.reconnectAttempt})…`;
  return "Connecting to the relay…";
}

function relayHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/**
 * The peers the relay lists, each with whether a direct link to it is open.
 * Peers with an open link come first; then by name.
 */
export function PeerList({ state }: { state: Readonly<SessionState> | null }) {
  const peers = [...(state?.peers ?? [])];
  const linked = state?.connectedPeerIds ?? new Set<string>();
  peers.sort(
    (a, b) =>
      Number(linked.has(b.peerId)) - Number(linked.has(a.peerId)) ||
      (a.displayName || a.fingerprint).localeCompare(b.displayName || b.fingerprint),
  );
  return (
    <section aria-label="Peers" className="space-y-2">
      <div className="flex items-baseline justify-between">
        <h2 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">Peers</h2>
        <span role="status" className="truncate pl-2 text-xs text-muted-foreground">
          {relayStatusText(state)}
        </span>
      </div>
      {peers.length === 0 ? (
        <p className="text-sm text-muted-foreground">No peers online</p>
      ) : (
        <ul className="space-y-1">
          {peers.map((peer) => {
            const open = linked.has(peer.peerId);
            return (
              <li
                key={peer.peerId}
                data-peer-id={peer.peerId}
                data-link={open ? "open" : "none"}
                className="flex items-center gap-2.5 rounded-md px-2 py-1.5 text-sm hover:bg-accent"
                title={peer.peerId}
              >
                <Identicon publicKey={peer.peerId} size={20} />
                <span className="min-w-0 flex-1 truncate">
                  {peer.displayName || "Unnamed peer"}{" "}
                  <span className="font-mono text-xs text-muted-foreground">{peer.fingerprint}</span>
                </span>
                <span
                  aria-label={open ? "Direct link open" : "No direct link"}
                  title={open ? "Direct link open" : "No direct link"}
                  className={cn("size-2 shrink-0 rounded-full", open ? "bg-emerald-500" : "bg-muted-foreground/40")}
                />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
