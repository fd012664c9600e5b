import { MIN_PASSWORD_LENGTH, NAME_LIMIT } from "../text";
import { weakPasswordText, type Strength } from "./password-strength";

export interface SetupFields {
  username: string;
  displayName: string;
  password: string;
  confirm: string;
}

/** A form's error and the field it is about (null: the form as a whole). */
export interface FormProblem<F extends string> {
  field: F | null;
  text: string;
}

export const MISMATCH_TEXT = "Passwords do not match";

/**
 * The first rule the fields break, in the order the form checks them, with
 * the field it is about, or null. `strength` is the estimate of the password
 * as typed.
 */
export function setupProblem(
  { username, displayName, password, confirm }: SetupFields,
  strength: Strength | null,
): FormProblem<keyof SetupFields> | null {
  const name = username.trim();
  if (name === "") return { field: "username", text: "Username cannot be empty" };
  // Refused, never cut: the username is half of the credential, and a
  // silently shortened one would derive an identity the person cannot
  // derive again from what they believe they typed.
  if (name.length > NAME_LIMIT)
    return { field: "username", text: `Username must be ${NAME_LIMIT} characters or fewer` };
  if (displayName.trim().length > NAME_LIMIT)
    return { field: "displayName", text: `Name must be ${NAME_LIMIT} characters or fewer` };
  if (password.length < MIN_PASSWORD_LENGTH)
    return { field: "password", text: `Password must be at least ${MIN_PASSWORD_LENGTH} characters` };
  if (password !== confirm) return { field: "confirm", text: MISMATCH_TEXT };
  if (strength && !strength.strong) return { field: "password", text: weakPasswordText(strength) };
  return null;
}

/** The text of `setupProblem`. */
export function setupError(fields: SetupFields, strength: Strength | null): string | null {
  return setupProblem(fields, strength)?.text ?? null;
}

/**
 * The hint under a confirmation that differs from the password, once it is
 * more than the start of it still being typed.
 */
export function mismatchHint(password: string, confirm: string): string | null {
  if (confirm === "" || confirm === password) return null;
  if (confirm.length < password.length && password.startsWith(confirm)) return null;
  return MISMATCH_TEXT;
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
