import { CommandError } from "./errors";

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
  GetIdentityInfo: "get_identity_info",
  GetX25519PublicKey: "get_x25519_public_key",
  SignKeyExchange: "sign_key_exchange",
  SignRelayChallenge: "sign_relay_challenge",
  GetAllKnownKeys: "db_get_all_known_keys",
  GetSiteId: "db_get_site_id",
} as const;

/** Signs the relay's hex nonce with the identity key. */
export async function signRelayChallenge(bridge: CommandBridge, nonceHex: string): Promise<string> {
  const signature = await bridge.call(Command.SignRelayChallenge, { nonceHex });
  if (typeof signature !== "string") {
    throw new CommandError(Command.SignRelayChallenge, "sign_relay_challenge returned no text");
  }
  return signature;
}
