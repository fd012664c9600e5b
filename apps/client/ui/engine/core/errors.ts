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

/** A WebRTC step of a peer link failed. */
export class PeerLinkError extends TarnwickError {}

/** A relay connection could not be opened. */
export class RelayConnectError extends TarnwickError {}
