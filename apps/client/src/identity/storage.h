// The identity files in the data directory (module `identity::storage`). Files are written in place (never through a
// temporary file) with the default mode; the three save operations create the data directory, with its parents, first.
// An io error is the operating system's description of the error (strerror), with no prefix.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/identity.h"
#include "lib/app.h"
#include "util/result.h"

namespace tarnwick::identity::storage {

inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kPlaintextKeyFile = "identity.key";

std::filesystem::path file_path(const App& app, const char* name);

// Lower-case hex of SHA-256(verifying key).
std::string verifier(std::span<const std::uint8_t, 32> verifying_key);

// The trimmed content of username.txt; nullopt when missing, unreadable or blank.
std::optional<std::string> load_username(const App& app);
Status save_username(const App& app, std::string_view username);

Status save_verifier(const App& app, const Identity& identity);
// Whether the trimmed identity.verifier equals verifier(identity); io text
// when the file cannot be read.
Result<bool> verify_identity(const App& app, const Identity& identity);

// display_name.txt untrimmed; nullopt when missing or unreadable.
std::optional<std::string> load_display_name(const App& app);
Status save_display_name(const App& app, std::string_view display_name);

// "failed to read key file: " + io text, or a decrypt_key error.
Result<std::unique_ptr<Identity>> load_identity_encrypted(const App& app, std::string_view password);

bool encrypted_identity_exists(const App& app);
bool plaintext_identity_exists(const App& app);

// Failures ignored.
void remove_encrypted_identity(const App& app);
// Removes username.txt, identity.verifier, identity.key.enc, identity.key and
// display_name.txt in that order, ignoring every failure.
void clear_all_identity_files(const App& app);

// Converts identity.key (32 raw seed bytes) to identity.key.enc under
// `password` and removes it. Errors: "failed to read old key: " + io text,
// "old key file has invalid length", io text, encrypt_key's errors,
// "failed to remove old key file: " + io text (the new file then exists).
Result<std::unique_ptr<Identity>> migrate_plaintext_identity(const App& app, std::string_view password);

}  // namespace tarnwick::identity::storage
