import { MIN_PASSWORD_LENGTH, NAME_LIMIT } from "../text";

export interface SetupFields {
  username: string;
  password: string;
  confirm: string;
}

/** The first rule the fields break, in the order the form checks them, or null. */
export function setupError({ username, password, confirm }: SetupFields): string | null {
  const name = username.trim();
  if (name === "") return "Username cannot be empty";
  if (name.length > NAME_LIMIT) return `Username must be ${NAME_LIMIT} characters or fewer`;
  if (password.length < MIN_PASSWORD_LENGTH) return `Password must be at least ${MIN_PASSWORD_LENGTH} characters`;
  if (password !== confirm) return "Passwords do not match";
  return null;
}

/** The hint under a password that has been started but is still too short. */
export function passwordHint(password: string): string | null {
  const missing = MIN_PASSWORD_LENGTH - password.length;
  if (password.length === 0 || missing <= 0) return null;
  return `Password must be at least ${MIN_PASSWORD_LENGTH} characters (${missing} more needed)`;
}

/**
 * Whether "Create Identity" can be pressed. The length limit is not part of it:
 * the field already stops at the limit, and the submit check catches the rest.
 */
export function canCreate({ username, password, confirm }: SetupFields, busy: boolean): boolean {
  return !busy && username.trim() !== "" && password.length >= MIN_PASSWORD_LENGTH && password === confirm;
}
