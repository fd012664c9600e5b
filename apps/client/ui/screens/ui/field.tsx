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
  /**
   * The id of the form's error line when that error is about this field: the
   * field is marked invalid and the error is read out with it.
   */
  errorId?: string | null;
  /** The hint itself says what is wrong with the value (marks the field invalid). */
  invalid?: boolean;
};

/** The ids an input is described by, in reading order, or undefined for none. */
export function describedBy(...ids: (string | null | undefined | false)[]): string | undefined {
  const present = ids.filter((id): id is string => typeof id === "string" && id !== "");
  return present.length > 0 ? present.join(" ") : undefined;
}

/** A labelled text input with an optional hint line. */
export function Field({
  label,
  hint,
  hideLabel,
  className,
  errorId,
  invalid,
  "aria-describedby": ownDescription,
  ...inputProps
}: FieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  const isInvalid = Boolean(errorId) || (invalid === true && Boolean(hint));
  return (
    <div className={cn("grid gap-2", className)}>
      <Label htmlFor={id} className={hideLabel ? "sr-only" : undefined}>
        {label}
      </Label>
      <Input
        id={id}
        aria-describedby={describedBy(errorId, hint ? hintId : null, ownDescription)}
        aria-invalid={isInvalid ? true : undefined}
        {...inputProps}
      />
      {hint ? (
        <p id={hintId} className="text-xs text-warning" aria-live="polite">
          {hint}
        </p>
      ) : null}
    </div>
  );
}
