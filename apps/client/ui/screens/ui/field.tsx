import { useId, type ComponentProps, type ReactNode } from "react";
import { cn } from "./cn";
import { Input } from "./input";
import { Label } from "./label";

type FieldProps = Omit<ComponentProps<"input">, "id"> & {
  label: ReactNode;
  /** Shown under the field and announced with it. */
  hint?: ReactNode;
  /** Hides the label visually while keeping it for assistive technology. */
  hideLabel?: boolean;
};

/** A labelled text input with an optional hint line. */
export function Field({ label, hint, hideLabel, className, ...inputProps }: FieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  return (
    <div className={cn("grid gap-2", className)}>
      <Label htmlFor={id} className={hideLabel ? "sr-only" : undefined}>
        {label}
      </Label>
      <Input id={id} aria-describedby={hint ? hintId : undefined} {...inputProps} />
      {hint ? (
        <p id={hintId} className="text-xs text-warning" aria-live="polite">
          {hint}
        </p>
      ) : null}
    </div>
  );
}
