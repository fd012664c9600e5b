import { SessionPhase, type SessionState } from "../../engine/transport/session-controller";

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
