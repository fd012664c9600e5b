import { useEffect, useMemo, useState } from "react";
import { Outlet, useNavigate } from "react-router";
import { useBridge } from "../bridge-context";
import { identityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { ErrorBoundary } from "./ErrorBoundary";

/**
 * Route "/": sends the user to setup or unlock until an identity is unlocked,
 * then renders the application (the route's child). Renders nothing while it
 * checks, and stays that way when a check fails.
 */
export function IdentityGate() {
  const bridge = useBridge();
  const { loggers } = usePlatform();
  const navigate = useNavigate();
  const [phase, setPhase] = useState<"loading" | "ready">("loading");
  const commands = useMemo(() => identityCommands(bridge), [bridge]);

  useEffect(() => {
    let gone = false;
    (async () => {
      if (!(await commands.hasIdentity())) {
        if (!gone) void navigate("/setup", { replace: true });
        return;
      }
      if (await commands.needsMigration()) {
        if (!gone) void navigate("/unlock", { replace: true, state: { migrate: true } });
        return;
      }
      if (!(await commands.isUnlocked())) {
        if (!gone) void navigate("/unlock", { replace: true });
        return;
      }
      if (!gone) setPhase("ready");
    })().catch((error: unknown) => {
      if (!gone) loggers.get("app").error("identity check failed", error);
    });
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the checks run once per showing of the route; navigate is not a reason to rerun them
  }, [commands, loggers]);

  if (phase === "loading") return null;
  return (
    <ErrorBoundary logger={loggers.get("app")}>
      <Outlet />
    </ErrorBoundary>
  );
}
