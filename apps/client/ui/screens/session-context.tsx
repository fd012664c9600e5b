import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import type { SessionController, SessionState } from "../engine/transport/session-controller";
import { useBridge } from "./bridge-context";
import { usePlatform } from "./platform-context";

const SessionContext = createContext<SessionController | null>(null);

/**
 * Runs the engine's session while the unlocked application is shown: started
 * on mount, torn down on unmount (a reset or relaunch reloads the page).
 */
export function SessionProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const { createSession, loggers } = usePlatform();
  const [session, setSession] = useState<SessionController | null>(null);

  useEffect(() => {
    const created = createSession(bridge);
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the session is made on mount and handed to the tree once it exists
    setSession(created);
    exposeForAutomation(created);
    created.start().catch((error: unknown) => loggers.get("app").error("session start failed", error));
    return () => {
      created.teardown();
      setSession(null);
    };
  }, [bridge, createSession, loggers]);

  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

/** The running session, or null before it exists. */
export function useSession(): SessionController | null {
  return useContext(SessionContext);
}

/** The session's published values, re-rendering on every change; null before the session exists. */
export function useSessionState(): Readonly<SessionState> | null {
  const session = useSession();
  const subscribe = useCallback(
    (onChange: () => void) => (session ? session.changes.subscribe(onChange) : () => {}),
    [session],
  );
  return useSyncExternalStore(subscribe, () => session?.state ?? null);
}

/**
 * End-to-end harnesses drive the engine of a real page: a script they inject
 * before the page loads sets `__tarnwickExposeSession`, and the running
 * session then appears as `__tarnwickSession`. Pages opened normally never
 * have the flag.
 */
function exposeForAutomation(session: SessionController): void {
  const page = globalThis as { __tarnwickExposeSession?: unknown; __tarnwickSession?: SessionController };
  if (page.__tarnwickExposeSession === true) page.__tarnwickSession = session;
}
