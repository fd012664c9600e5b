import { Download, X } from "lucide-react";
import { Button } from "../ui/button";
import { useUpdates } from "./updates-context";
import { waitingText } from "./updates";

/**
 * The update banner over the layout: a newer release with "Update" and
 * "Dismiss", "Installing..." while it installs, and, once installed, what the
 * restart waits for, with "Restart now".
 */
export function UpdateBanner() {
  const updates = useUpdates();
  if (!updates) return null;
  const { service, installer } = updates;
  const { phase, blockers } = installer.state;
  const { version, dismissed, installing } = service.state;

  let content;
  if (phase === "waiting") {
    content = (
      <>
        <span>{waitingText(blockers)}</span>
        <Button size="sm" onClick={() => installer.restartNow()}>
          Restart now
        </Button>
      </>
    );
  } else if (phase === "restarting") {
    content = <span>Restarting...</span>;
  } else if (version && !dismissed) {
    content =
      installing || phase === "installing" ? (
        <span>Installing...</span>
      ) : (
        <>
          <Download aria-hidden className="size-4 shrink-0 text-primary" />
          <span>v{version} available</span>
          <Button size="sm" onClick={() => void service.installUpdate()}>
            Update
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Dismiss update notification"
            title="Dismiss update notification"
            onClick={() => service.dismissUpdate()}
          >
            <X aria-hidden />
          </Button>
        </>
      );
  } else {
    return null;
  }
  // Floats above the message composer so that it never covers the box or its send button.
  return (
    <div
      role="status"
      aria-label="Update"
      className="fixed right-4 bottom-20 z-40 flex max-w-[calc(100vw-2rem)] items-center gap-3 rounded-xl border border-border bg-card px-4 py-2.5 text-sm text-card-foreground shadow-lg"
    >
      {content}
    </div>
  );
}
