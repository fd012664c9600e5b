/**
 * Base of the engine's named errors: a stable `code` for callers to branch on
 * and the original failure as `cause`.
 */
export class TarnwickError extends Error {
  constructor(
    readonly code: string,
    message: string,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = new.target.name;
  }
}

/**
 * What kind of failure a core command reported. The core sends the kind in
 * snake case beside its error text ("wrong_credentials"); a reply without
 * one, or with a kind this page does not know (a newer core), is
 * `COMMAND_FAILED`.
 */
export type CommandErrorCode =
  | "COMMAND_FAILED"
  | "INVALID_ARGUMENT"
  | "NOT_FOUND"
  | "WRONG_CREDENTIALS"
  | "NOT_UNLOCKED"
  | "LOCKED"
  | "IO"
  | "STORE"
  | "CRYPTO"
  | "UNSUPPORTED"
  | "INTERNAL"
  | "NEW_IDENTITY";

/**
 * A core command answered with its error text, which `message` holds
 * unchanged (it is what the logs show); `code` says what kind of failure it
 * was. The subclasses below are the same error with a fixed code, so that
 * `instanceof` and `code` tell the same thing.
 */
export class CommandError extends TarnwickError {
  declare readonly code: CommandErrorCode;

  constructor(
    readonly command: string,
    message: string,
    options?: { cause?: unknown; code?: CommandErrorCode },
  ) {
    super(options?.code ?? "COMMAND_FAILED", message, options);
  }
}

type Options = { cause?: unknown };

/** A `CommandError` whose code is always `code`: the base of each named error below. */
function withCode(code: CommandErrorCode) {
  return class extends CommandError {
    constructor(command: string, message: string, options?: Options) {
      super(command, message, { ...options, code });
    }
  };
}

/** The caller passed a value the command cannot use (a binding error, bad hex, a wrong length). */
export class InvalidArgumentError extends withCode("INVALID_ARGUMENT") {}

/** A command, identity or record that is not there. */
export class NotFoundError extends withCode("NOT_FOUND") {}

/** The username or password does not fit the identity. */
export class WrongCredentialsError extends withCode("WRONG_CREDENTIALS") {}

/** The command needs the unlocked identity and there is none. */
export class NotUnlockedError extends withCode("NOT_UNLOCKED") {}

/** An earlier failure inside the core left a lock poisoned; only a restart clears it. */
export class LockedError extends withCode("LOCKED") {}

/** The file system failed (a disk error, no space, no permission). */
export class IoError extends withCode("IO") {}

/** A statement of the store failed. */
export class StoreError extends withCode("STORE") {}

/** A ciphertext did not open (wrong key, altered data, another context). */
export class CryptoError extends withCode("CRYPTO") {}

/** The core does not have this feature built in. */
export class UnsupportedError extends withCode("UNSUPPORTED") {}

/** A command failed inside the core in a way it did not expect. */
export class InternalError extends withCode("INTERNAL") {}

/**
 * The credentials derive another identity than the one a reset removed from
 * this data directory: most likely a typo, so nothing was written.
 */
export class NewIdentityError extends withCode("NEW_IDENTITY") {}

type CommandErrorClass = new (command: string, message: string, options?: Options) => CommandError;

/** The core's kinds, as its replies spell them, and the error each becomes. */
const BY_CORE_CODE: ReadonlyMap<string, CommandErrorClass> = new Map<string, CommandErrorClass>([
  ["invalid_argument", InvalidArgumentError],
  ["not_found", NotFoundError],
  ["wrong_credentials", WrongCredentialsError],
  ["not_unlocked", NotUnlockedError],
  ["locked", LockedError],
  ["io", IoError],
  ["store", StoreError],
  ["crypto", CryptoError],
  ["unsupported", UnsupportedError],
  ["internal", InternalError],
  ["new_identity", NewIdentityError],
]);

/**
 * The named error for a core reply's error text and kind (`code` as the
 * reply carries it; anything but a known kind gives a plain `CommandError`).
 */
export function commandErrorOf(command: string, message: string, code: unknown): CommandError {
  const named = typeof code === "string" ? BY_CORE_CODE.get(code) : undefined;
  return named ? new named(command, message) : new CommandError(command, message);
}

/** The kind of a failure, or null when it is not a core command's error. */
export function commandErrorCode(error: unknown): CommandErrorCode | null {
  return error instanceof CommandError ? error.code : null;
}
