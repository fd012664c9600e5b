import { CircleAlert } from "lucide-react";
import { cn } from "./cn";

/** The error line of a form; empty text renders nothing. */
export function ErrorLine({ text, className, id }: { text: string; className?: string; id?: string }) {
  if (!text) return null;
  return (
    <p
      id={id}
      role="alert"
      className={cn(
        "flex items-start gap-2 rounded-lg border border-danger/30 bg-danger-muted px-3 py-2 text-sm text-danger",
        className,
      )}
    >
      <CircleAlert aria-hidden className="mt-0.5 size-4 shrink-0" />
      <span className="break-words">{text}</span>
    </p>
  );
}
