import type { CommandBridge, IdentityInfo } from "../engine/core/bridge";

/** What the core can tell of the stored identity while it is locked. */
export interface StoredIdentity {
  username: string | null;
  public_key: string | null;
  /** The identity a reset removed from this data directory, if any. */
  previous: { username: string; public_key: string } | null;
}

/**
 * The question asked when the core refuses credentials that derive another
 * identity than the one that lived here (its `NEW_IDENTITY` code).
 */
export const NEW_IDENTITY_ERROR = "This makes a new identity";

/**
 * Typed calls of the core's identity commands. Usernames arrive here already
 * trimmed; passwords are passed exactly as typed.
 */
export function identityCommands(bridge: CommandBridge) {
  const bool = async (command: string) => (await bridge.call(command)) === true;
  return {
    hasIdentity: () => bool("has_identity"),
    hasStoredUsername: () => bool("has_stored_username"),
    needsMigration: () => bool("needs_migration"),
    isUnlocked: () => bool("is_unlocked"),
    /** `newIdentity`: go ahead even where another identity lived before. */
    setup: (username: string, password: string, displayName: string, newIdentity = false) =>
      bridge
        .call("setup_identity", { username, password, displayName, ...(newIdentity ? { newIdentity } : {}) })
        .then(() => undefined),
    stored: async (): Promise<StoredIdentity> => {
      const answer = (await bridge.call("stored_identity")) as Partial<StoredIdentity> | null;
      return {
        username: answer?.username ?? null,
        public_key: answer?.public_key ?? null,
        previous: answer?.previous ?? null,
      };
    },
    unlock: (password: string, username: string | null) =>
      bridge.call("unlock_identity", { password, username }).then(() => undefined),
    migrate: (password: string, username: string | null) =>
      bridge.call("migrate_identity", { password, username }).then(() => undefined),
    rotate: async (currentPassword: string, newUsername: string, newPassword: string) =>
      String(await bridge.call("rotate_identity", { currentPassword, newUsername, newPassword })),
    info: async () => (await bridge.call("get_identity_info")) as IdentityInfo,
    updateDisplayName: (displayName: string) =>
      bridge.call("update_display_name", { displayName }).then(() => undefined),
    reset: () => bridge.call("reset_identity").then(() => undefined),
  };
}

export type IdentityCommands = ReturnType<typeof identityCommands>;

/** The text to show for a failed command: the core's error text as it came. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
