// The identity files in the data directory (module `identity::storage`). Every file is written whole or not at all
// (files::write_file_atomically, through `App::env`), readable by its owner only; the save operations create the data
// directory, with its parents, first. A read error is the operating system's description of the error (strerror), with
// no prefix; a write error names the step that failed ("failed to sync file: ...").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/app.h"
#include "identity/identity.h"
#include "util/result.h"

namespace tarnwick::identity::storage {

inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kPlaintextKeyFile = "identity.key";
// A username and verifier being saved together (see save_credentials).
inline constexpr const char* kPendingCredentialsFile = "credentials.pending";
// The public key of the stored credentials, so that a locked screen can name
// the identity it unlocks (the verifier is only a hash of it).
inline constexpr const char* kPublicKeyFile = "identity.public";
// The identity a reset removed: its public key, a line feed, its username.
// Setup compares against it, so that credentials typed slightly differently
// do not silently make a new identity where an old one lived.
inline constexpr const char* kPreviousIdentityFile = "identity.previous";

std::filesystem::path file_path(const App& app, const char* name);

// Lower-case hex of SHA-256(verifying key).
std::string verifier(std::span<const std::uint8_t, 32> verifying_key);

// The trimmed username (of a pending pair, else of username.txt); nullopt
// when missing, unreadable or blank.
std::optional<std::string> load_username(const App& app);

// Saves `username` and the verifier of `identity` as one step: whatever the
// moment a crash stops it, the readers find either the old pair or the new
// one, never one of each. The pair is first committed in
// credentials.pending, which the readers prefer, then copied to
// username.txt and identity.verifier, then dropped. An error means the old
// pair is still in force.
Status save_credentials(const App& app, std::string_view username, const Identity& identity);

// Whether the stored verifier (of a pending pair, else the trimmed
// identity.verifier) equals verifier(identity); io text when the file
// cannot be read.
Result<bool> verify_identity(const App& app, const Identity& identity);

// Writes identity.public for `identity`. Failures ignored: the file only
// helps the screens name the identity.
void save_public_key(const App& app, const Identity& identity);

// The public key of identity.public when it is 64 lower-case hex digits and
// the stored verifier is its hash; nullopt otherwise (missing, stale after a
// rotation that stopped half-way, no credentials).
std::optional<std::string> load_public_key(const App& app);

struct PreviousIdentity {
  std::string public_key;
  std::string username;
};

// identity.previous, when well formed.
std::optional<PreviousIdentity> load_previous_identity(const App& app);
// Records the stored credentials' identity (public key and username) as the
// previous one; nothing when they cannot be named. Failures ignored.
void save_previous_identity(const App& app);
void remove_previous_identity(const App& app);

// display_name.txt untrimmed; nullopt when missing or unreadable.
std::optional<std::string> load_display_name(const App& app);
Status save_display_name(const App& app, std::string_view display_name);

// "failed to read key file: " + io text, or a decrypt_key error.
Result<std::unique_ptr<Identity>> load_identity_encrypted(const App& app, std::string_view password);

bool encrypted_identity_exists(const App& app);
bool plaintext_identity_exists(const App& app);

// Failures ignored.
void remove_encrypted_identity(const App& app);
// Removes credentials.pending, username.txt, identity.verifier,
// identity.public, identity.key.enc, identity.key and display_name.txt in
// that order, ignoring every failure. identity.previous stays.
void clear_all_identity_files(const App& app);

// Removes identity.key when it holds the seed of `identity`: a migration
// that stopped after writing identity.key.enc left it. Failures ignored.
void remove_migrated_plaintext(const App& app, const Identity& identity);

// Converts identity.key (32 raw seed bytes) to identity.key.enc under
// `password` and removes it once the new file is on the device. Errors:
// "failed to read old key: " + io text, "old key file has invalid length",
// io text, encrypt_key's errors, a write error, "failed to remove old key
// file: " + io text (the new file then exists).
Result<std::unique_ptr<Identity>> migrate_plaintext_identity(const App& app, std::string_view password);

}  // namespace tarnwick::identity::storage
