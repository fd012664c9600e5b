import { CloudOff, LoaderCircle, RotateCw } from "lucide-react";
import { useState } from "react";
import { SessionPhase, type SessionState } from "../../engine/transport/session-controller";
import { Button } from "../ui/button";

/**
 * The attempt the session is at while the relay cannot be reached, or null
 * when there is no outage to show: before the first connection has failed
 * (starting up), while connected, while moving to another relay, or once the
 * session has ended.
 */
export function relayOutageAttempt(state: Readonly<SessionState> | null): number | null {
  if (!state || state.phase !== SessionPhase.Running) return null;
  if (state.connected || state.hopping || state.reconnectAttempt < 1) return null;
  return state.reconnectAttempt;
}

export const RELAY_OUTAGE_TEXT =
  "No connection to the relay. Until it is back, nobody can find you, and links to peers cannot open.";

/** The relay outage, said plainly, with the next attempt at once on "Retry now". */
export function RelayOutageBanner({
  state,
  onRetry,
}: {
  state: Readonly<SessionState> | null;
  /** True when an attempt started. */
  onRetry: () => boolean;
}) {
  const attempt = relayOutageAttempt(state);
  // The attempt a press started; the button is busy until that attempt has ended.
  const [pressedAt, setPressedAt] = useState<number | null>(null);
  if (attempt === null) return null;
  const busy = pressedAt === attempt;
  return (
    <div
      role="status"
      data-testid="relay-outage"
      className="flex flex-wrap items-center gap-2 border-b border-warning/40 bg-warning/10 px-4 py-2 text-sm"
    >
      <CloudOff aria-hidden className="size-4 shrink-0 text-warning" />
      <span className="min-w-0 flex-1">
        {RELAY_OUTAGE_TEXT} Trying again by itself (attempt {attempt}).
      </span>
      <Button
        size="sm"
        variant="outline"
        disabled={busy}
        onClick={() => {
          if (onRetry()) setPressedAt(attempt);
        }}
      >
        {busy ? <LoaderCircle aria-hidden className="animate-spin" /> : <RotateCw aria-hidden />}
        {busy ? "Retrying..." : "Retry now"}
      </Button>
    </div>
  );
}
