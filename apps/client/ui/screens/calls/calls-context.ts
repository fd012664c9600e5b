import type { CallController } from "../../engine/calls/call-controller";
import { useChanges } from "../messaging-context";
import { useSession } from "../session-context";

/** The session's call controller, re-rendering on its every change; null without one. */
export function useCalls(): CallController | null {
  const calls = useSession()?.feature<CallController>("calls") ?? null;
  useChanges(calls?.changes);
  return calls;
}
