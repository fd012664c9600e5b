/*
 * Carries out the identity commands over two places: the files in the data directory and the one
 * unlocked identity in the shared `IdentityState`. On disk an identity is a username with a
 * verifier, from which the password derives the key, or an encrypted key file, or a plaintext key
 * that still has to be migrated. Setup, unlock and migrate finish their slow derivation and file
 * work first and take the lock at the end, in `store`. Rotation holds the lock throughout, because
 * it must compare with and replace the unlocked identity as one step.
 */
#include "lib/commands/identity.h"

#include <sodium.h>

#include "identity/credential.h"
#include "identity/storage.h"

namespace tarnwick::identity::commands {
namespace {

// Puts `identity` in the state, dropping (and so wiping) any previous one.
Result<Json> store(Context& ctx, std::unique_ptr<Identity> identity) {
  // The lock is held for the assignment alone. A failed lock returns before the assignment, but
  // files already written by the caller stay as they are.
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  **lock = std::move(identity);
  return Json(nullptr);
}

bool same_key(const Identity& a, const Identity& b) {
  return sodium_memcmp(a.ed25519_public.data(), b.ed25519_public.data(), a.ed25519_public.size()) == 0;
}

// When `username` derives the same identity as `unlocked`: save the username
// and verifier and drop identity.key.enc (the credential form). A derivation
// that gives another identity writes nothing.
Status convert_to_credentials(const App& app, const Identity& unlocked, const std::string& username,
                              const std::string& password) {
  auto derived = credential::derive_identity(username, password);
  if (!derived) return derived.failure();
  if (!same_key(**derived, unlocked)) return ok_status();
  // The credentials are saved before the key file is removed, so stopping between the two leaves a
  // form that still unlocks.
  TW_TRY(storage::save_credentials(app, username, **derived));
  storage::remove_encrypted_identity(app);
  return ok_status();
}

}  // namespace

Result<Json> has_identity(const Args&, Context& ctx) {
  return Json(storage::load_username(ctx.app).has_value() || storage::encrypted_identity_exists(ctx.app) ||
              storage::plaintext_identity_exists(ctx.app));
}

Result<Json> has_stored_username(const Args&, Context& ctx) {
  return Json(storage::load_username(ctx.app).has_value());
}

Result<Json> needs_migration(const Args&, Context& ctx) {
  // True when the plaintext key is the sole form present. Either newer form makes this false, even
  // if the old file is still there.
  return Json(storage::plaintext_identity_exists(ctx.app) && !storage::encrypted_identity_exists(ctx.app) &&
              !storage::load_username(ctx.app).has_value());
}

Result<Json> is_unlocked(const Args&, Context& ctx) {
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  return Json(**lock != nullptr);
}

Result<Json> stored_identity(const Args&, Context& ctx) {
  Json info = Json::object();
  const auto username = storage::load_username(ctx.app);
  info["username"] = username ? Json(*username) : Json(nullptr);
  // The public key is looked up only beside a stored username; with the encrypted key file alone
  // it is reported as null.
  const auto public_key = username ? storage::load_public_key(ctx.app) : std::nullopt;
  info["public_key"] = public_key ? Json(*public_key) : Json(nullptr);
  if (const auto previous = storage::load_previous_identity(ctx.app)) {
    Json named = Json::object();
    named["username"] = previous->username;
    named["public_key"] = previous->public_key;
    info["previous"] = std::move(named);
  } else {
    info["previous"] = Json(nullptr);
  }
  return info;
}

Result<Json> setup_identity(const Args& args, Context& ctx) {
  const std::string username = args.text("username");
  auto identity = credential::derive_identity(username, args.text("password"));
  if (!identity) return identity.failure();
  // Where an identity lived before, credentials that derive another one are
  // most likely mistyped: nothing is written until the person says so.
  const auto previous = storage::load_previous_identity(ctx.app);
  // Whether the credentials match shows only after derivation, by comparing public keys. With no
  // previous identity there is nothing to compare, and a `newIdentity` that is not given counts as
  // false.
  if (previous && previous->public_key != (*identity)->public_key_hex() &&
      !args.opt_boolean("newIdentity").value_or(false)) {
    return err(ErrorCode::kNewIdentity, "This makes a new identity");
  }
  TW_TRY(storage::save_credentials(ctx.app, username, **identity));
  TW_TRY(storage::save_display_name(ctx.app, args.text("displayName")));
  storage::save_public_key(ctx.app, **identity);
  // The previous identity is forgotten only once the new credentials are saved, so a setup that
  // fails before this can still be compared with it.
  storage::remove_previous_identity(ctx.app);
  return store(ctx, std::move(identity).value());
}

Result<Json> unlock_identity(const Args& args, Context& ctx) {
  const std::string password = args.text("password");
  const std::optional<std::string> passed = args.opt_text("username");

  // A stored username takes precedence over an encrypted key file, which is then not read at all.
  if (const auto stored = storage::load_username(ctx.app)) {
    auto identity = credential::derive_identity(passed ? *passed : *stored, password);
    if (!identity) return identity.failure();
    // A wrong username and a wrong password both derive another key, so both end as "Wrong
    // password". The check below is reached only when the passed name derives the stored identity
    // but is not the stored text.
    auto matches = storage::verify_identity(ctx.app, **identity);
    if (!matches) return matches.failure();
    if (!*matches) return err(ErrorCode::kWrongCredentials, "Wrong password");
    if (passed && *passed != *stored) return err(ErrorCode::kWrongCredentials, "Wrong username");
    // Data directories from before identity.public get it on their next unlock.
    if (!storage::load_public_key(ctx.app)) storage::save_public_key(ctx.app, **identity);
    return store(ctx, std::move(identity).value());
  }

  if (storage::encrypted_identity_exists(ctx.app)) {
    auto identity = storage::load_identity_encrypted(ctx.app, password);
    if (!identity) return identity.failure();
    // `needs_migration` is false once the encrypted file exists, so a plaintext key left by an
    // interrupted migration is dealt with here.
    storage::remove_migrated_plaintext(ctx.app, **identity);
    // A username that derives another identity is not an error: the key file stays and the unlock
    // goes on. A failed write does end the unlock before anything is stored.
    if (passed) TW_TRY(convert_to_credentials(ctx.app, **identity, *passed, password));
    return store(ctx, std::move(identity).value());
  }

  return err(ErrorCode::kNotFound, "No identity found");
}

Result<Json> migrate_identity(const Args& args, Context& ctx) {
  const std::string password = args.text("password");
  const std::optional<std::string> passed = args.opt_text("username");
  auto identity = storage::migrate_plaintext_identity(ctx.app, password);
  if (!identity) return identity.failure();
  if (passed) TW_TRY(convert_to_credentials(ctx.app, **identity, *passed, password));
  return store(ctx, std::move(identity).value());
}

Result<Json> rotate_identity(const Args& args, Context& ctx) {
  // Held from the first step to the last, so that no command sees a
  // half-finished rotation.
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  std::unique_ptr<Identity>& held = **lock;
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, "Not unlocked");

  const std::string current = args.text("currentPassword");
  if (const auto stored = storage::load_username(ctx.app)) {
    auto proof = credential::derive_identity(*stored, current);
    if (!proof) return proof.failure();
    if (!same_key(**proof, *held)) return err(ErrorCode::kWrongCredentials, "Wrong password");
  } else if (storage::encrypted_identity_exists(ctx.app)) {
    // The decrypted identity is not compared with the unlocked one.
    auto proof = storage::load_identity_encrypted(ctx.app, current);
    if (!proof) return proof.failure();
  } else {
    return err(ErrorCode::kNotFound, "No identity to rotate");
  }

  const std::string new_username = args.text("newUsername");
  auto fresh = credential::derive_identity(new_username, args.text("newPassword"));
  if (!fresh) return fresh.failure();
  // The files change before the identity in memory. If saving fails, the old identity is still the
  // unlocked one.
  TW_TRY(storage::save_credentials(ctx.app, new_username, **fresh));
  storage::save_public_key(ctx.app, **fresh);
  storage::remove_encrypted_identity(ctx.app);
  // Taken before the move below, which leaves `fresh` without its identity.
  const std::string public_key = (*fresh)->public_key_hex();
  held = std::move(fresh).value();  // the old identity is dropped and wiped here
  return Json(public_key);
}

Result<Json> get_identity_info(const Args&, Context& ctx) {
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  const std::unique_ptr<Identity>& held = **lock;
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, "No identity loaded");
  const std::string public_key = held->public_key_hex();
  Json info = Json::object();
  info["public_key"] = public_key;
  // The last six of the 64 hex digits.
  info["fingerprint"] = public_key.substr(public_key.size() - 6);
  const auto display_name = storage::load_display_name(ctx.app);
  info["display_name"] = display_name ? Json(*display_name) : Json(nullptr);
  return info;
}

Result<Json> update_display_name(const Args& args, Context& ctx) {
  TW_TRY(storage::save_display_name(ctx.app, args.text("displayName")));
  return Json(nullptr);
}

Result<Json> reset_identity(const Args&, Context& ctx) {
  // Must come before the files are cleared, since it records the identity they describe.
  storage::save_previous_identity(ctx.app);
  storage::clear_all_identity_files(ctx.app);
  return store(ctx, nullptr);
}

}  // namespace tarnwick::identity::commands
