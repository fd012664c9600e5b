import { Check, UserRound } from "lucide-react";
import { useState, type FormEvent } from "react";
import { errorText, type IdentityCommands } from "../identity-commands";
import { NAME_LIMIT } from "../text";
import { Button } from "../ui/button";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { Section } from "./Section";
import { displayNameError } from "./settings-rules";
import { useFlash } from "./useFlash";

export function DisplayNameSection({
  commands,
  initialName,
  onSaved,
}: {
  commands: IdentityCommands;
  initialName: string;
  onSaved: (name: string) => void;
}) {
  const [name, setName] = useState(initialName);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [saved, flashSaved] = useFlash(2000);

  async function save(event: FormEvent) {
    event.preventDefault();
    if (saving) return;
    const invalid = displayNameError(name);
    if (invalid) {
      setError(invalid);
      return;
    }
    const trimmed = name.trim();
    setError("");
    setSaving(true);
    try {
      await commands.updateDisplayName(trimmed);
      setName(trimmed);
      onSaved(trimmed);
      flashSaved();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  return (
    <Section title="Display Name" icon={<UserRound aria-hidden className="size-4 text-muted-foreground" />}>
      <form onSubmit={(event) => void save(event)} className="grid gap-3" noValidate>
        <div className="flex items-end gap-2">
          <Field
            label="Display name"
            hideLabel
            className="flex-1"
            name="displayName"
            maxLength={NAME_LIMIT}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <Button type="submit" variant="secondary" disabled={saving} className="min-w-20">
            {saving ? "..." : "Save"}
          </Button>
          <span aria-live="polite" className="flex h-10 min-w-16 items-center">
            {saved ? (
              <span className="inline-flex items-center gap-1.5 text-sm font-medium text-success">
                <Check aria-hidden className="size-4" />
                Saved
              </span>
            ) : null}
          </span>
        </div>
        <ErrorLine text={error} />
      </form>
    </Section>
  );
}
