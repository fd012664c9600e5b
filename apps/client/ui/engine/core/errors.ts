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

/** A core command answered with its error text. */
export class CommandError extends TarnwickError {
  constructor(
    readonly command: string,
    message: string,
    options?: { cause?: unknown },
  ) {
    super("COMMAND_FAILED", message, options);
  }
}
