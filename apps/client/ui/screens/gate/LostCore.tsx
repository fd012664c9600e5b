import { Unplug } from "lucide-react";
import { useEffect, useState } from "react";
import type { CommandBridge } from "../../engine/core/bridge";
import { Button } from "../ui/button";

export const LOST_CORE_TITLE = "Lost connection to Tarnwick";

/** True from the moment the bridge's connection to the core closes. */
export function useConnectionLost(bridge: CommandBridge): boolean {
  const [lost, setLost] = useState(false);
  useEffect(() => bridge.onConnectionLost?.(() => setLost(true)), [bridge]);
  return lost;
}

/**
 * Shown in place of everything once the core is gone. The screens (and with
 * them the session, its links, sends and receipts) are unmounted: without
 * the core nothing can be stored, so nothing may be acknowledged or sent.
 */
export function LostCore({ reload }: { reload: () => void }) {
  return (
    <main className="flex min-h-screen items-center justify-center px-4">
      <div
        role="alert"
        className="grid max-w-md gap-3 rounded-xl border border-danger/30 bg-danger-muted p-6 text-center"
      >
        <Unplug aria-hidden className="mx-auto size-8 text-danger" />
        <h1 className="text-lg font-semibold">{LOST_CORE_TITLE}</h1>
        <p className="text-sm leading-relaxed">
          The program behind this window has stopped. Nothing more is sent, received or saved here. Start Tarnwick
          again, or reload once it runs.
        </p>
        <Button variant="outline" className="justify-self-center" onClick={reload}>
          Reload
        </Button>
      </div>
    </main>
  );
}
