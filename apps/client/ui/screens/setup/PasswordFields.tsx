import { Eye, EyeOff, Sparkles } from "lucide-react";
import { useEffect, useId, useMemo, useState } from "react";
import { usePlatform } from "../platform-context";
import { MIN_PASSWORD_LENGTH } from "../text";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { suggestPassphrase } from "./passphrase";
import { loadStrengthEstimator, strengthLine, type Strength, type StrengthEstimator } from "./password-strength";
import { mismatchHint } from "./setup-rules";

/**
 * The estimate of `password` once the estimator has loaded (null before, and
 * while the password is still below the minimum length).
 */
export function usePasswordStrength(password: string, userInputs: readonly string[]): Strength | null {
  const { loggers } = usePlatform();
  const [estimator, setEstimator] = useState<StrengthEstimator | null>(null);
  useEffect(() => {
    let gone = false;
    loadStrengthEstimator().then(
      (loaded) => {
        if (!gone) setEstimator(() => loaded);
      },
      (error: unknown) => loggers.get("app").warn("password strength estimator failed to load", error),
    );
    return () => {
      gone = true;
    };
  }, [loggers]);
  const inputsKey = userInputs.join("\n");
  return useMemo(
    () => (estimator && password.length >= MIN_PASSWORD_LENGTH ? estimator(password, inputsKey.split("\n")) : null),
    [estimator, password, inputsKey],
  );
}

/**
 * A new password with its confirmation, a show/hide toggle, a passphrase
 * suggestion and the strength line, shared by setup and rotation.
 */
export function PasswordFields({
  label,
  placeholder,
  confirmLabel,
  password,
  confirm,
  onPassword,
  onConfirm,
  strength,
  hint,
  problem,
  errorId,
}: {
  label: string;
  placeholder?: string;
  confirmLabel: string;
  password: string;
  confirm: string;
  onPassword: (value: string) => void;
  onConfirm: (value: string) => void;
  strength: Strength | null;
  /** Shown instead of the strength line (the too-short hint). */
  hint?: string | null;
  /** Which of the two the form's error line (`errorId`) is about, if either. */
  problem?: "password" | "confirm" | null;
  errorId?: string;
}) {
  const [shown, setShown] = useState(false);
  const [suggested, setSuggested] = useState<string | null>(null);
  const strengthId = useId();
  const type = shown ? "text" : "password";

  function suggest() {
    const phrase = suggestPassphrase();
    onPassword(phrase);
    onConfirm(phrase);
    setSuggested(phrase);
    // A suggestion is only useful once it has been read and written down.
    setShown(true);
  }

  return (
    <>
      <Field
        label={label}
        name="password"
        type={type}
        autoComplete="new-password"
        placeholder={placeholder}
        value={password}
        onChange={(e) => onPassword(e.target.value)}
        hint={hint}
        invalid
        errorId={problem === "password" ? errorId : null}
        aria-describedby={!hint && strength ? strengthId : undefined}
      />
      {!hint && strength ? (
        <p
          id={strengthId}
          data-testid="password-strength"
          aria-live="polite"
          className={`-mt-2 text-xs ${strength.strong ? "text-success" : "text-warning"}`}
        >
          {strengthLine(strength)}
        </p>
      ) : null}
      <Field
        label={confirmLabel}
        name="confirm"
        type={type}
        autoComplete="new-password"
        value={confirm}
        onChange={(e) => onConfirm(e.target.value)}
        hint={mismatchHint(password, confirm)}
        invalid
        errorId={problem === "confirm" ? errorId : null}
      />
      <div className="-mt-1 flex flex-wrap gap-2">
        <Button type="button" variant="outline" size="sm" aria-pressed={shown} onClick={() => setShown(!shown)}>
          {shown ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
          {shown ? "Hide password" : "Show password"}
        </Button>
        <Button type="button" variant="outline" size="sm" onClick={suggest}>
          <Sparkles aria-hidden />
          Suggest a passphrase
        </Button>
      </div>
      {suggested !== null && suggested === password ? (
        <p className="-mt-1 text-xs leading-relaxed text-muted-foreground">
          Write this passphrase down and keep it somewhere safe: nobody can recover it for you.
        </p>
      ) : null}
    </>
  );
}
