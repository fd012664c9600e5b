import type { CallController } from "../../engine/calls/call-controller";
import type { Timers } from "../../engine/core/timers";
import { TrackedBridge } from "../../engine/core/tracked-bridge";
import type { FilesModule } from "../../engine/files/files-module";
import type { ConversationCache } from "../../engine/messaging/conversation-cache";
import type { SessionController } from "../../engine/transport/session-controller";
import type { ChangeSource, SessionModule } from "../../engine/transport/session-module";
import { WRITE_WAIT_MS, type ActivityProbe, type Blocker } from "./updates";

/**
 * What a relaunch would break in the running session: a call (ringing or
 * connected), a file transfer under way, and store writes the page has
 * issued but the core has not finished.
 */
export function sessionActivity(
  session: SessionController,
  bridge: TrackedBridge | null,
  timers: Timers,
): ActivityProbe {
  const calls = session.feature<CallController>("calls");
  const files = session.feature<FilesModule>("files");
  const cache = session.feature<SessionModule & { cache?: ConversationCache }>("conversations")?.cache;
  const sources = ([calls?.changes, files?.changes] as Array<ChangeSource | undefined>).filter(
    (s): s is ChangeSource => s !== undefined,
  );
  const writesIdle = () => (bridge?.inFlight ?? 0) === 0 && (cache?.writesPending() ?? 0) === 0;
  return {
    blockers() {
      const found: Blocker[] = [];
      if (calls?.activeCall) found.push("call");
      if (files?.fileTransfers.some((t) => t.status === "pending" || t.status === "transferring"))
        found.push("transfer");
      return found;
    },
    async finishWrites() {
      const writeSources = ([bridge?.changes, cache?.writeChanges] as Array<ChangeSource | undefined>).filter(
        (s): s is ChangeSource => s !== undefined,
      );
      await TrackedBridge.waitUntil(writesIdle, writeSources, timers, WRITE_WAIT_MS);
    },
    subscribe(callback) {
      const stops = sources.map((s) => s.subscribe(callback));
      return () => {
        for (const stop of stops) stop();
      };
    },
  };
}
