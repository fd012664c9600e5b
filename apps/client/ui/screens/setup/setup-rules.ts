import { MIN_PASSWORD_LENGTH, NAME_LIMIT } from "../text";
import { weakPasswordText, type Strength } from "./password-strength";

export interface SetupFields {
  username: string;
  displayName: string;
  password: string;
  confirm: string;
}

/**
 * The first rule the fields break, in the order the form checks them, or
 * null. `strength` is the estimate of the password as typed.
 */
export function setupError(
  { username, displayName, password, confirm }: SetupFields,
  strength: Strength | null,
): string | null {
  const name = username.trim();
  if (name === "") return "Username cannot be empty";
  // Refused, never cut: the username is half of the credential, and a
  // silently shortened one would derive an identity the person cannot
  // derive again from what they believe they typed.
  if (name.length > NAME_LIMIT) return `Username must be ${NAME_LIMIT} characters or fewer`;
  if (displayName.trim().length > NAME_LIMIT) return `Name must be ${NAME_LIMIT} characters or fewer`;
  if (password.length < MIN_PASSWORD_LENGTH) return `Password must be at least ${MIN_PASSWORD_LENGTH} characters`;
  if (password !== confirm) return "Passwords do not match";
  if (strength && !strength.strong) return weakPasswordText(strength);
  return null;
}

/** The hint under a password that has been started but is still too short. */
export function passwordHint(password: string): string | null {
  const missing = MIN_PASSWORD_LENGTH - password.length;
  if (password.length === 0 || missing <= 0) return null;
  return `Password must be at least ${MIN_PASSWORD_LENGTH} characters (${missing} more needed)`;
}

/** The hint under a username that has grown past the limit. */
export function usernameHint(username: string): string | null {
  const over = username.trim().length - NAME_LIMIT;
  if (over <= 0) return null;
  return `Username must be ${NAME_LIMIT} characters or fewer (${over} too many)`;
}

/**
 * Whether "Create Identity" can be pressed. Neither the length limit nor
 * the strength is part of it: pressing is how the reason gets shown.
 */
export function canCreate({ username, password, confirm }: SetupFields, busy: boolean): boolean {
  return !busy && username.trim() !== "" && password.length >= MIN_PASSWORD_LENGTH && password === confirm;
}
