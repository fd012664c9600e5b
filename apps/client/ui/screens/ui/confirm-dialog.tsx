import { AlertDialog as AlertDialogPrimitive } from "radix-ui";
import { useRef, useState, type ReactNode } from "react";
import { errorText } from "../identity-commands";
import { Button } from "./button";

/** One way to go ahead; the dialog stays open with the error when it fails. */
export interface ConfirmChoice {
  label: string;
  run: () => void | Promise<void>;
}

/** What a destructive action asks before it runs. */
export interface ConfirmRequest {
  title: string;
  /** What the action affects, in the words the user sees elsewhere. */
  description: ReactNode;
  /** The destructive choices, most far-reaching first. */
  choices: readonly ConfirmChoice[];
  /** Where the focus goes afterwards when what opened the dialog is gone. */
  returnFocus?: () => void;
}

/**
 * The one question every destructive action asks: modal, the focus held
 * inside it and starting on Cancel (so Enter or Escape changes nothing), and
 * given back afterwards to what had it before.
 */
export function ConfirmDialog({ request, onClose }: { request: ConfirmRequest | null; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const opener = useRef<HTMLElement | null>(null);
  const fallback = useRef<(() => void) | undefined>(undefined);

  const close = () => {
    setError("");
    setBusy(false);
    onClose();
  };
  const choose = async (choice: ConfirmChoice) => {
    setBusy(true);
    setError("");
    try {
      await choice.run();
      close();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };

  return (
    <AlertDialogPrimitive.Root open={request !== null} onOpenChange={(open) => (open || busy ? undefined : close())}>
      <AlertDialogPrimitive.Portal>
        <AlertDialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <AlertDialogPrimitive.Content
          className="fixed top-1/2 left-1/2 z-50 grid w-[min(92vw,28rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-2xl outline-none"
          onOpenAutoFocus={() => {
            // Before the focus moves in: what had it gets it back.
            opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
            fallback.current = request?.returnFocus;
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            const back = opener.current;
            opener.current = null;
            if (back && back !== document.body && back.isConnected) back.focus();
            else fallback.current?.();
          }}
        >
          <AlertDialogPrimitive.Title className="text-base font-semibold">{request?.title}</AlertDialogPrimitive.Title>
          <AlertDialogPrimitive.Description className="text-sm leading-relaxed break-words text-muted-foreground">
            {request?.description}
          </AlertDialogPrimitive.Description>
          {error ? (
            <p role="alert" className="text-sm break-words text-danger">
              {error}
            </p>
          ) : null}
          <div className="flex flex-wrap justify-end gap-2">
            <AlertDialogPrimitive.Cancel asChild>
              <Button variant="outline" disabled={busy}>
                Cancel
              </Button>
            </AlertDialogPrimitive.Cancel>
            {request?.choices.map((choice) => (
              <Button key={choice.label} variant="danger" disabled={busy} onClick={() => void choose(choice)}>
                {choice.label}
              </Button>
            ))}
          </div>
        </AlertDialogPrimitive.Content>
      </AlertDialogPrimitive.Portal>
    </AlertDialogPrimitive.Root>
  );
}
