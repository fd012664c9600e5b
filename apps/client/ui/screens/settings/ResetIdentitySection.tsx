import { TriangleAlert } from "lucide-react";
import { useState } from "react";
import { errorText, type IdentityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { MessageAlert } from "../ui/alert-dialog";
import { Button } from "../ui/button";

/** "Reset Identity" inside the danger zone. */
export function ResetIdentitySection({ commands }: { commands: IdentityCommands }) {
  const { reload } = usePlatform();
  const [confirming, setConfirming] = useState(false);
  const [failure, setFailure] = useState("");

  async function reset() {
    try {
      await commands.reset();
      // The gate finds no identity after the reload and opens setup.
      reload();
    } catch (error) {
      setFailure(errorText(error));
    }
  }

  return (
    <div className="grid gap-3">
      <h3 className="text-sm font-medium">Reset Identity</h3>
      {confirming ? (
        <div className="grid gap-3 rounded-xl border border-danger/30 bg-danger-muted p-4">
          <p className="text-sm leading-relaxed">
            Delete your identity and return to setup. You can re-enter the same username and password to get the same
            keypair back.
          </p>
          <div className="flex gap-2">
            <Button variant="danger" onClick={() => void reset()} autoFocus>
              Confirm reset
            </Button>
            <Button variant="ghost" onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : (
        <div>
          <Button variant="danger-outline" onClick={() => setConfirming(true)}>
            <TriangleAlert aria-hidden />
            Reset identity
          </Button>
        </div>
      )}
      <MessageAlert title="Reset failed" message={failure} onClose={() => setFailure("")} />
    </div>
  );
}
