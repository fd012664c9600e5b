import { PrefKey } from "../../engine/core/preferences";
import { weakPasswordText, type Strength } from "../setup/password-strength";
import { MISMATCH_TEXT, type FormProblem } from "../setup/setup-rules";
import { MIN_PASSWORD_LENGTH, NAME_LIMIT } from "../text";

/** The display-name check run before saving; the name is checked trimmed. */
export function displayNameError(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "Name cannot be empty";
  if (trimmed.length > NAME_LIMIT) return `Name must be ${NAME_LIMIT} characters or fewer`;
  return null;
}

export interface RotationFields {
  currentPassword: string;
  newUsername: string;
  newPassword: string;
  confirm: string;
}

/**
 * The first rule the rotation form breaks, in the order it checks them, or
 * null; `strength` is the new password's estimate (null: not checked yet).
 * Unlike setup there is no length limit on the new username: it is sent
 * whole, never cut.
 */
export function rotationProblem(
  f: RotationFields,
  strength: Strength | null,
): FormProblem<keyof RotationFields> | null {
  if (f.currentPassword === "") return { field: "currentPassword", text: "Current password is required" };
  if (f.newUsername.trim() === "") return { field: "newUsername", text: "New username is required" };
  if (f.newPassword.length < MIN_PASSWORD_LENGTH)
    return { field: "newPassword", text: `New password must be at least ${MIN_PASSWORD_LENGTH} characters` };
  if (f.newPassword !== f.confirm) return { field: "confirm", text: MISMATCH_TEXT };
  if (strength && !strength.strong) return { field: "newPassword", text: weakPasswordText(strength, "New password") };
  return null;
}

/** The text of `rotationProblem`. */
export function rotationError(f: RotationFields, strength: Strength | null): string | null {
  return rotationProblem(f, strength)?.text ?? null;
}

export { flagEnabled, setFlag } from "../../engine/alerts/alerts";
export const NOTIFICATIONS_KEY = PrefKey.Notifications;
export const SOUNDS_KEY = PrefKey.Sounds;
export const READ_RECEIPTS_KEY = PrefKey.ReadReceipts;
export const TYPING_INDICATORS_KEY = PrefKey.TypingIndicators;
