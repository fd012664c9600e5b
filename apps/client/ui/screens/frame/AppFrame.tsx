import { PanelLeftClose, PanelLeftOpen, Settings, Waypoints } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { useBridge } from "../bridge-context";
import { ErrorBoundary } from "../gate/ErrorBoundary";
import { Identicon } from "../identicon";
import { identityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { SessionProvider, useSessionState } from "../session-context";
import { SettingsPanel } from "../settings/SettingsPanel";
import { APP_VERSION } from "../text";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { cn } from "../ui/cn";
import { PeerList } from "./PeerList";

/**
 * The unlocked application: the session runs while it is shown; a sidebar
 * with the peers, the own identity and the settings toggle, and a main area
 * showing either the settings or the landing card.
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
  const session = useSessionState();
  const { loggers } = usePlatform();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const [identity, setIdentity] = useState<IdentityInfo | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(true);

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

  const name = identity?.display_name ?? "";

  return (
    <div className="flex h-screen overflow-hidden">
      <aside
        aria-label="Sidebar"
        className={cn(
          "flex shrink-0 flex-col overflow-hidden border-r border-border bg-card/50 transition-[width] duration-300",
          sidebarOpen ? "w-[300px]" : "w-0 border-r-0",
        )}
      >
        <div className="flex h-14 items-center justify-between gap-2 border-b border-border px-4">
          <div className="flex items-center gap-2">
            <div className="flex size-7 items-center justify-center rounded-lg bg-gradient-to-br from-primary to-[oklch(0.6_0.16_220)] text-primary-foreground">
              <Waypoints aria-hidden className="size-4" />
            </div>
            <span className="font-semibold tracking-tight">tarnwick</span>
            <span className="text-xs text-muted-foreground">v{APP_VERSION}</span>
          </div>
          <Button
            variant="ghost"
            size="icon"
            className="size-8"
            aria-label="Collapse sidebar"
            title="Collapse sidebar"
            onClick={() => setSidebarOpen(false)}
          >
            <PanelLeftClose aria-hidden />
          </Button>
        </div>
        <div className="flex-1 overflow-y-auto px-4 py-4">
          <PeerList state={session} />
        </div>
        {identity ? (
          <div className="flex items-center gap-2.5 border-t border-border px-4 py-3">
            <Identicon publicKey={identity.public_key} size={20} />
            <span className="min-w-0 flex-1 truncate text-sm" title={identity.public_key}>
              {name} · <span className="font-mono text-xs text-muted-foreground">{identity.fingerprint}</span>
            </span>
            <Button
              variant={settingsOpen ? "secondary" : "ghost"}
              size="icon"
              className="size-8"
              aria-label="Settings"
              aria-pressed={settingsOpen}
              title="Settings"
              onClick={() => setSettingsOpen((open) => !open)}
            >
              <Settings aria-hidden />
            </Button>
          </div>
        ) : null}
      </aside>
      <main className="relative flex-1 overflow-y-auto">
        {!sidebarOpen ? (
          <Button
            variant="outline"
            size="icon"
            className="absolute top-3 left-3 z-10 size-8"
            aria-label="Open sidebar"
            title="Open sidebar"
            onClick={() => setSidebarOpen(true)}
          >
            <PanelLeftOpen aria-hidden />
          </Button>
        ) : null}
        {settingsOpen && identity ? (
          <SettingsPanel
            identity={identity}
            onClose={() => setSettingsOpen(false)}
            onDisplayNameSaved={(displayName) => setIdentity({ ...identity, display_name: displayName })}
          />
        ) : (
          <div className="flex h-full items-center justify-center p-6">
            <Card className="px-8 py-6 text-center">
              <p className="font-semibold tracking-tight">tarnwick v{APP_VERSION}</p>
              <p className="mt-2 text-sm text-muted-foreground">
                {sidebarOpen
                  ? "Select a peer or group to start chatting."
                  : "Open the sidebar to select a peer or group."}
              </p>
            </Card>
          </div>
        )}
      </main>
    </div>
  );
}
