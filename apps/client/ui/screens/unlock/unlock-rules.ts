import { commandErrorCode } from "../../engine/core/errors";

export type UnlockField = "username" | "password";

/** An error of the unlock form and the fields it is about (none: not the person's typing). */
export interface UnlockProblem {
  fields: UnlockField[];
  text: string;
}

/** The first missing input, in the order the unlock form checks them, or null. */
export function unlockInputProblem(
  fields: { username: string; password: string },
  usernameShown: boolean,
): UnlockProblem | null {
  if (usernameShown && fields.username.trim() === "") return { fields: ["username"], text: "Username cannot be empty" };
  if (fields.password === "") return { fields: ["password"], text: "Password cannot be empty" };
  return null;
}

/**
 * A failed unlock as the form shows it: credentials that do not fit are
 * about both fields shown (which half was wrong is not told), anything else
 * about none.
 */
export function unlockFailureProblem(usernameShown: boolean, failure: unknown): UnlockProblem {
  const credentials = commandErrorCode(failure) === "WRONG_CREDENTIALS";
  const fields: UnlockField[] = !credentials ? [] : usernameShown ? ["username", "password"] : ["password"];
  return { fields, text: unlockFailureText(usernameShown, failure) };
}

export function unlockSubtitle(migrate: boolean, usernameShown: boolean): string {
  if (migrate) return "Set a password to encrypt your identity key. You'll need this password each time you launch.";
  if (usernameShown) return "Enter your username and password. Same credentials on any device = same identity.";
  return "Enter your password to unlock your identity.";
}

/**
 * What a failed unlock shows, by the kind of failure. The core's own text is
 * only logged: telling "Wrong username" from "Wrong password" would say which
 * half was right. Only credentials that do not fit say so; a disk that failed
 * or a core that must be restarted are not the person's typing.
 */
export function unlockFailureText(usernameShown: boolean, failure: unknown): string {
  switch (commandErrorCode(failure)) {
    case "WRONG_CREDENTIALS":
      return usernameShown ? "Wrong username or password" : "Wrong password";
    case "IO":
      return "Could not read your identity from disk";
    case "LOCKED":
      return "Tarnwick hit an internal error; restart it and try again";
    case "NOT_FOUND":
      return "No identity found on this device";
    default:
      return "Could not unlock your identity";
  }
}
