import { LoaderCircle, RefreshCcw } from "lucide-react";
import { useState, type FormEvent } from "react";
import { errorText, type IdentityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { loadStrengthEstimator } from "../setup/password-strength";
import { PasswordFields, usePasswordStrength } from "../setup/PasswordFields";
import { Section } from "./Section";
import { rotationError } from "./settings-rules";

export const ROTATION_WARNING =
  "The new username and password become your identity. Anyone who guesses them becomes you, so choose a password nobody can guess.";

export function RotateIdentitySection({ commands }: { commands: IdentityCommands }) {
  const { reload } = usePlatform();
  const [expanded, setExpanded] = useState(false);
  const [currentPassword, setCurrentPassword] = useState("");
  const [newUsername, setNewUsername] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const strength = usePasswordStrength(newPassword, [newUsername]);

  async function rotate(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    const fields = { currentPassword, newUsername, newPassword, confirm };
    const invalid = rotationError(fields, null);
    if (invalid) {
      setError(invalid);
      return;
    }
    setBusy(true);
    setError("");
    try {
      const weak = rotationError(fields, (await loadStrengthEstimator())(newPassword, [newUsername]));
      if (weak) {
        setError(weak);
        setBusy(false);
        return;
      }
      await commands.rotate(currentPassword, newUsername.trim(), newPassword);
      // Everything running under the old identity starts again from the gate.
      reload();
    } catch (failure) {
      setError(errorText(failure));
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
          />
          <Field
            label="New username"
            autoComplete="off"
            value={newUsername}
            onChange={(e) => setNewUsername(e.target.value)}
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
          />
          <ErrorLine text={error} />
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
