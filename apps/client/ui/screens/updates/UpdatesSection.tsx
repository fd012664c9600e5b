import { RefreshCw } from "lucide-react";
import { useMemo } from "react";
import { useChanges } from "../messaging-context";
import { Section } from "../settings/Section";
import { Button } from "../ui/button";
import { ErrorLine } from "../ui/error-line";
import { UpdateSection, waitingText } from "./updates";
import { useUpdates } from "./updates-context";

/** The settings panel's "Updates" section: check, then download, install and relaunch. */
export function UpdatesSection() {
  const updates = useUpdates();
  const section = useMemo(() => (updates ? new UpdateSection(updates.host, updates.installer) : null), [updates]);
  useChanges(section?.changes);
  if (!updates || !section) return null;
  const state = section.state;
  const { phase, blockers } = updates.installer.state;

  let body;
  switch (state.kind) {
    case "idle":
      body = (
        <Button variant="outline" size="sm" onClick={() => void section.check()}>
          Check for updates
        </Button>
      );
      break;
    case "checking":
      body = <p className="text-sm text-muted-foreground">Checking...</p>;
      break;
    case "up-to-date":
      body = (
        <div className="flex flex-wrap items-center gap-3">
          <p className="text-sm">You're on the latest version</p>
          <Button variant="outline" size="sm" onClick={() => void section.check()}>
            Check again
          </Button>
        </div>
      );
      break;
    case "available":
      body = (
        <div className="flex flex-wrap items-center gap-3">
          <p className="text-sm">Update available: {state.version}</p>
          <Button size="sm" onClick={() => void section.downloadAndInstall()}>
            Download and install
          </Button>
        </div>
      );
      break;
    case "downloading":
      body =
        phase === "waiting" ? (
          <div className="flex flex-wrap items-center gap-3">
            <p className="text-sm">{waitingText(blockers)}</p>
            <Button size="sm" onClick={() => updates.installer.restartNow()}>
              Restart now
            </Button>
          </div>
        ) : (
          <p className="text-sm text-muted-foreground">
            {phase === "restarting" ? "Restarting..." : "Downloading update..."}
          </p>
        );
      break;
    case "error":
      body = (
        <div className="grid gap-2">
          <ErrorLine text={state.text} />
          <div>
            <Button variant="outline" size="sm" onClick={() => void section.check()}>
              Retry
            </Button>
          </div>
        </div>
      );
      break;
  }
  return (
    <Section title="Updates" icon={<RefreshCw aria-hidden className="size-4 text-muted-foreground" />}>
      {body}
    </Section>
  );
}
