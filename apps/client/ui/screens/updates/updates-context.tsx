import { createContext, useContext, useEffect, useMemo, type ReactNode } from "react";
import { realTimers } from "../../engine/core/timers";
import { TrackedBridge } from "../../engine/core/tracked-bridge";
import { useBridge } from "../bridge-context";
import { useChanges } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { useSession } from "../session-context";
import { sessionActivity } from "./activity";
import { hostUpdater, UpdateInstaller, UpdateService, type HostUpdater } from "./updates";

export interface Updates {
  host: HostUpdater;
  /** The one install of the window, shared by the banner and the settings section. */
  installer: UpdateInstaller;
  /** The banner's record and the periodic check. */
  service: UpdateService;
}

const UpdatesContext = createContext<Updates | null>(null);

/**
 * The update check and install for the unlocked application: checks start
 * when the layout is shown and stop when it goes; the relaunch knows about
 * the session's calls, transfers and store writes.
 */
export function UpdatesProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const session = useSession();
  const { loggers, updater } = usePlatform();
  const updates = useMemo<Updates>(() => {
    const host = updater ? updater(bridge) : hostUpdater(bridge);
    const installer = new UpdateInstaller(host);
    return { host, installer, service: new UpdateService(host, installer, realTimers, loggers.get("app")) };
  }, [bridge, loggers, updater]);

  useEffect(() => {
    if (session)
      updates.installer.setProbe(sessionActivity(session, bridge instanceof TrackedBridge ? bridge : null, realTimers));
  }, [session, updates, bridge]);

  useEffect(() => {
    updates.service.startUpdateChecks();
    return () => updates.service.stopUpdateChecks();
  }, [updates]);

  return <UpdatesContext.Provider value={updates}>{children}</UpdatesContext.Provider>;
}

/** The window's updates, or null outside the unlocked application. */
export function useUpdates(): Updates | null {
  const updates = useContext(UpdatesContext);
  useChanges(updates?.service.changes);
  useChanges(updates?.installer.changes);
  return updates;
}
