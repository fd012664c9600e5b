import { useEffect, useMemo, useState } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { useBridge } from "../bridge-context";
import { ErrorBoundary } from "../gate/ErrorBoundary";
import { identityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { MainLayout } from "../layout/MainLayout";
import { MessagingProvider } from "../messaging-context";
import { SessionProvider } from "../session-context";
import { UpdateBanner } from "../updates/UpdateBanner";
import { UpdatesProvider } from "../updates/updates-context";

/**
 * The unlocked application: the session runs while it is shown, under the
 * two-column layout of sidebar and main area.
 */
export function AppFrame() {
  const { loggers } = usePlatform();
  // The boundary sits below the session: a rendering error must not tear
  // down the relay connection and every peer link with the screen.
  return (
    <SessionProvider>
      <ErrorBoundary logger={loggers.get("app")}>
        <FrameLayout />
      </ErrorBoundary>
    </SessionProvider>
  );
}

function FrameLayout() {
  const bridge = useBridge();
  const { loggers } = usePlatform();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const [identity, setIdentity] = useState<IdentityInfo | null>(null);

  useEffect(() => {
    let gone = false;
    commands.info().then(
      (info) => {
        if (!gone) setIdentity(info);
      },
      (error: unknown) => {
        if (!gone) loggers.get("app").error("get_identity_info failed", error);
      },
    );
    return () => {
      gone = true;
    };
  }, [commands, loggers]);

  return (
    <MessagingProvider>
      <UpdatesProvider>
        <MainLayout identity={identity} onIdentityChange={setIdentity} />
        <UpdateBanner />
      </UpdatesProvider>
    </MessagingProvider>
  );
}
