import { CoreCommand, type CoreCommandArgs, type CoreCommandName } from "./commands.generated";
import { CommandError } from "./errors";

export { CoreCommand, CORE_COMMAND_NAMES, type CoreCommandArgs, type CoreCommandName } from "./commands.generated";

/**
 * The named-command channel to the native core. The concrete bridge lives
 * with the host transport; the engine only ever sees this interface, so tests
 * and pages inject their own.
 */
export interface CommandBridge {
  call(command: string, args?: object): Promise<unknown>;
  /**
   * Calls `listener` when an established connection to the core closes (the
   * core stopped). Returns the unsubscribe function. Bridges that cannot lose
   * their core leave it out.
   */
  onConnectionLost?(listener: () => void): () => void;
}

/** The local identity as the core reports it. */
export interface IdentityInfo {
  public_key: string;
  fingerprint: string;
  display_name: string | null;
}

/** A pinned peer key row (`db_get_all_known_keys`). */
export interface KnownKeyRow {
  peerId: string;
  x25519Public: string;
  displayName?: string | null;
  [field: string]: unknown;
}

/**
 * Core commands the transport layer calls.
 *
 * `sign_relay_challenge` {nonceHex} → signature hex answers the relay's login
 * challenge. It is deliberately separate from `sign_key_exchange`: with one
 * command signing whatever hex it is given, a relay could send an X25519 key
 * as its "nonce" and receive a key-exchange signature for it.
 */
export const Command = {
  GetIdentityInfo: CoreCommand.GetIdentityInfo,
  GetX25519PublicKey: CoreCommand.GetX25519PublicKey,
  SignKeyExchange: CoreCommand.SignKeyExchange,
  SignRelayChallenge: CoreCommand.SignRelayChallenge,
  GetAllKnownKeys: CoreCommand.GetAllKnownKeys,
  GetSiteId: CoreCommand.GetSiteId,
} as const;

/**
 * Calls a core command with its arguments checked against the catalogue
 * (`commands.generated.ts`): a misspelt name, a missing key or a key of the
 * wrong type fails to compile instead of failing at run time.
 */
export function callCommand<C extends CoreCommandName>(
  bridge: CommandBridge,
  command: C,
  ...args: CoreCommandArgs[C] extends Record<string, never> ? [] : [CoreCommandArgs[C]]
): Promise<unknown> {
  return bridge.call(command, args[0]);
}

/** Signs the relay's hex nonce with the identity key. */
export async function signRelayChallenge(bridge: CommandBridge, nonceHex: string): Promise<string> {
  const signature = await callCommand(bridge, Command.SignRelayChallenge, { nonceHex });
  if (typeof signature !== "string") {
    throw new CommandError(Command.SignRelayChallenge, "sign_relay_challenge returned no text");
  }
  return signature;
}
