import { LoaderCircle, RefreshCcw } from "lucide-react";
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { commandErrorCode } from "../../engine/core/errors";
import { errorText, type IdentityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { loadStrengthEstimator } from "../setup/password-strength";
import { PasswordFields, usePasswordStrength } from "../setup/PasswordFields";
import { Section } from "./Section";
import type { FormProblem } from "../setup/setup-rules";
import { rotationProblem, type RotationFields } from "./settings-rules";

export const ROTATION_WARNING =
  "The new username and password become your identity. Anyone who guesses them becomes you, so choose a password nobody can guess.";

/** Why the form opened by itself: a device the user did not set up signed in as them. */
export const NOT_ME_REASON =
  "You said a new device of your identity was not you. Whoever typed your username and password there is you until you rotate: a new username and a strong new password make a new key, shut that device out of what you write from now on, and your contacts see a changed safety number to verify with you again.";

export function RotateIdentitySection({
  commands,
  asked = 0,
}: {
  commands: IdentityCommands;
  /** Counts "This wasn't me" answers: each one opens the form, says why and brings it into view. */
  asked?: number;
}) {
  const { reload } = usePlatform();
  const [expanded, setExpanded] = useState(asked > 0);
  const [why, setWhy] = useState(asked > 0);
  const anchor = useRef<HTMLDivElement>(null);
  const [answered, setAnswered] = useState(asked);
  if (answered !== asked) {
    setAnswered(asked);
    if (asked > 0) {
      setExpanded(true);
      setWhy(true);
    }
  }
  useEffect(() => {
    // jsdom and old engines have no scrollIntoView; the form is still open there.
    if (asked > 0) anchor.current?.scrollIntoView?.({ block: "start", behavior: "smooth" });
  }, [asked]);
  const [currentPassword, setCurrentPassword] = useState("");
  const [newUsername, setNewUsername] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [problem, setProblem] = useState<FormProblem<keyof RotationFields> | null>(null);
  const [busy, setBusy] = useState(false);
  const strength = usePasswordStrength(newPassword, [newUsername]);
  const errorId = useId();
  const errorOf = (field: keyof RotationFields) => (problem?.field === field ? errorId : null);

  async function rotate(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    const fields = { currentPassword, newUsername, newPassword, confirm };
    const invalid = rotationProblem(fields, null);
    if (invalid) {
      setProblem(invalid);
      return;
    }
    setBusy(true);
    setProblem(null);
    try {
      const weak = rotationProblem(fields, (await loadStrengthEstimator())(newPassword, [newUsername]));
      if (weak) {
        setProblem(weak);
        setBusy(false);
        return;
      }
      await commands.rotate(currentPassword, newUsername.trim(), newPassword);
      // Everything running under the old identity starts again from the gate.
      reload();
    } catch (failure) {
      // A refused current password is that field's; anything else is the form's.
      const field = commandErrorCode(failure) === "WRONG_CREDENTIALS" ? "currentPassword" : null;
      setProblem({ field, text: errorText(failure) });
      setBusy(false);
    }
  }

  return (
    <div ref={anchor} className="scroll-mt-4">
      <Section
        title="Rotate Identity"
        icon={<RefreshCcw aria-hidden className="size-4 text-muted-foreground" />}
        description={expanded ? undefined : "Generate a new keypair. All peers will need to re-verify your identity."}
      >
        {expanded ? (
          <form onSubmit={(event) => void rotate(event)} className="grid gap-3.5" noValidate>
            {why ? (
              <p role="note" className="rounded-lg border border-danger/40 bg-danger/10 p-3 text-xs leading-relaxed">
                {NOT_ME_REASON}
              </p>
            ) : null}
            <p className="text-xs leading-relaxed text-muted-foreground" data-testid="rotation-warning">
              {ROTATION_WARNING}
            </p>
            <Field
              label="Current password"
              type="password"
              autoComplete="current-password"
              autoFocus
              value={currentPassword}
              onChange={(e) => setCurrentPassword(e.target.value)}
              errorId={errorOf("currentPassword")}
            />
            <Field
              label="New username"
              autoComplete="off"
              value={newUsername}
              onChange={(e) => setNewUsername(e.target.value)}
              errorId={errorOf("newUsername")}
            />
            <PasswordFields
              label="New password"
              placeholder="New password (min 8 characters)"
              confirmLabel="Confirm new password"
              password={newPassword}
              confirm={confirm}
              onPassword={setNewPassword}
              onConfirm={setConfirm}
              strength={strength}
              problem={problem?.field === "newPassword" ? "password" : problem?.field === "confirm" ? "confirm" : null}
              errorId={errorId}
            />
            <ErrorLine id={errorId} text={problem?.text ?? ""} />
            <div className="flex gap-2">
              <Button type="submit" disabled={busy}>
                {busy ? <LoaderCircle aria-hidden className="animate-spin" /> : null}
                {busy ? "Rotating..." : "Confirm rotation"}
              </Button>
              <Button
                variant="ghost"
                onClick={() => {
                  setExpanded(false);
                  setWhy(false);
                }}
              >
                Cancel
              </Button>
            </div>
          </form>
        ) : (
          <Button variant="outline" onClick={() => setExpanded(true)}>
            <RefreshCcw aria-hidden />
            Rotate keypair
          </Button>
        )}
      </Section>
    </div>
  );
}
