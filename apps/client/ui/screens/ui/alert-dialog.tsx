import { AlertDialog as AlertDialogPrimitive } from "radix-ui";
import { buttonVariants } from "./button";

/** A modal alert with one dismiss button; open while `message` is non-empty. */
export function MessageAlert({ title, message, onClose }: { title: string; message: string; onClose: () => void }) {
  return (
    <AlertDialogPrimitive.Root open={message !== ""} onOpenChange={(open) => (open ? undefined : onClose())}>
      <AlertDialogPrimitive.Portal>
        <AlertDialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <AlertDialogPrimitive.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(92vw,26rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-2xl outline-none">
          <AlertDialogPrimitive.Title className="text-base font-semibold">{title}</AlertDialogPrimitive.Title>
          <AlertDialogPrimitive.Description className="text-sm break-words text-muted-foreground">
            {message}
          </AlertDialogPrimitive.Description>
          <div className="flex justify-end">
            <AlertDialogPrimitive.Action className={buttonVariants({ variant: "primary", size: "md" })}>
              OK
            </AlertDialogPrimitive.Action>
          </div>
        </AlertDialogPrimitive.Content>
      </AlertDialogPrimitive.Portal>
    </AlertDialogPrimitive.Root>
  );
}
