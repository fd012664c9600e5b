import { PrefKey } from "../../engine/core/preferences";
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
 * null. Unlike setup there is no length limit on the new username.
 */
export function rotationError(f: RotationFields): string | null {
  if (f.currentPassword === "") return "Current password is required";
  if (f.newUsername.trim() === "") return "New username is required";
  if (f.newPassword.length < MIN_PASSWORD_LENGTH)
    return `New password must be at least ${MIN_PASSWORD_LENGTH} characters`;
  if (f.newPassword !== f.confirm) return "Passwords do not match";
  return null;
}

export { flagEnabled, setFlag } from "../../engine/alerts/alerts";
export const NOTIFICATIONS_KEY = PrefKey.Notifications;
export const SOUNDS_KEY = PrefKey.Sounds;
