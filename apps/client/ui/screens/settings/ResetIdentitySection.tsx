import { TriangleAlert } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { IdentityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { Button, type ButtonProps } from "../ui/button";
import { ConfirmDialog, type ConfirmRequest } from "../ui/confirm-dialog";

export const RESET_QUESTION =
  "Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back.";

/**
 * The button that resets the identity after asking, shared by settings and
 * the unlock screen. A failure stays in the dialog with its text.
 */
export function ResetIdentityButton({
  reset,
  children,
  ...buttonProps
}: { reset: () => Promise<void>; children: ReactNode } & Omit<ButtonProps, "onClick">) {
  const { reload } = usePlatform();
  const [asking, setAsking] = useState<ConfirmRequest | null>(null);
  const request: ConfirmRequest = {
    title: "Reset identity?",
    description: RESET_QUESTION,
    choices: [
      {
        label: "Confirm reset",
        run: async () => {
          await reset();
          // The gate finds no identity after the reload and opens setup.
          reload();
        },
      },
    ],
  };
  return (
    <>
      <Button {...buttonProps} onClick={() => setAsking(request)}>
        {children}
      </Button>
      <ConfirmDialog request={asking} onClose={() => setAsking(null)} />
    </>
  );
}

/** "Reset Identity" inside the danger zone. */
export function ResetIdentitySection({ commands }: { commands: IdentityCommands }) {
  return (
    <div className="grid gap-3">
      <h3 className="text-sm font-medium">Reset Identity</h3>
      <div>
        <ResetIdentityButton variant="danger-outline" reset={commands.reset}>
          <TriangleAlert aria-hidden />
          Reset identity
        </ResetIdentityButton>
      </div>
    </div>
  );
}
