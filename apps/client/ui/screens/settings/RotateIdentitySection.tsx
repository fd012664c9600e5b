import { LoaderCircle, RefreshCcw } from "lucide-react";
import { useId, useState, type FormEvent } from "react";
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

export function RotateIdentitySection({ commands }: { commands: IdentityCommands }) {
  const { reload } = usePlatform();
  const [expanded, setExpanded] = useState(false);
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
    <Section
      title="Rotate Identity"
      icon={<RefreshCcw aria-hidden className="size-4 text-muted-foreground" />}
      description={expanded ? undefined : "Generate a new keypair. All peers will need to re-verify your identity."}
    >
      {expanded ? (
        <form onSubmit={(event) => void rotate(event)} className="grid gap-3.5" noValidate>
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
            <Button variant="ghost" onClick={() => setExpanded(false)}>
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
  );
}
