#include "identity/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "files/env.h"
#include "identity/credential.h"
#include "util/hex.h"

namespace tarnwick::identity::storage {
namespace {

std::string io_text(int error) { return std::strerror(error); }

// The whole file, or the io text of the failure.
Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(ErrorCode::kIo, io_text(errno));
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      sodium_memzero(data.data(), data.size());
      sodium_memzero(buffer, sizeof buffer);
      return err(ErrorCode::kIo, io_text(saved));
    }
    if (n == 0) break;
    // Grow by hand so that no secret is left behind in a freed buffer.
    if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
      std::vector<std::uint8_t> bigger;
      bigger.reserve(2 * (data.size() + static_cast<std::size_t>(n)));
      bigger.assign(data.begin(), data.end());
      sodium_memzero(data.data(), data.size());
      data.swap(bigger);
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  sodium_memzero(buffer, sizeof buffer);
  ::close(fd);
  return data;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto data = read_all(path);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// Creates the data directory with its parents ("" is the working directory),
// readable by the owner only.
Status ensure_dir(const App& app) {
  if (auto ec = files::make_private_dir(data_dir(app))) return err(ErrorCode::kIo, ec.message());
  return ok_status();
}

// Replaces the file `name` in the data directory, which it creates first;
// the file is readable by its owner only. See files::write_file_atomically.
Status save_private(const App& app, const char* name, std::span<const std::uint8_t> data) {
  TW_TRY(ensure_dir(app));
  return files::write_file_atomically(*app.env, file_path(app, name), data, files::kPrivateFileMode);
}

Status save_text(const App& app, const char* name, std::string_view text) {
  return save_private(app, name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The pair a save of credentials is committing: the verifier's 64 hex
// digits, a line feed, then the username as given.
struct Credentials {
  std::string username;
  std::string verifier;
};

std::optional<Credentials> load_pending(const App& app) {
  auto text = read_text(file_path(app, kPendingCredentialsFile));
  constexpr std::size_t kHexDigits = 64;
  if (!text || text->size() <= kHexDigits || (*text)[kHexDigits] != '\n') return std::nullopt;
  Credentials pair{text->substr(kHexDigits + 1), text->substr(0, kHexDigits)};
  if (pair.verifier.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return pair;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void remove_quietly(const App& app, const char* name) {
  (void)files::remove_file_durably(*app.env, file_path(app, name));
}

}  // namespace

std::filesystem::path file_path(const App& app, const char* name) { return data_dir(app) / name; }

std::string verifier(std::span<const std::uint8_t, 32> verifying_key) { return to_hex(crypto::sha256(verifying_key)); }

std::optional<std::string> load_username(const App& app) {
  std::optional<std::string> text;
  if (auto pending = load_pending(app)) {
    text = std::move(pending->username);
  } else {
    text = read_text(file_path(app, kUsernameFile));
  }
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// Writes a pending pair out to the two files, then drops it. On error the
// pending pair stays, and with it the identity it names.
Status finish_pending(const App& app, const Credentials& pair) {
  TW_TRY(save_text(app, kUsernameFile, pair.username));
  TW_TRY(save_text(app, kVerifierFile, pair.verifier));
  if (auto removed = files::remove_file_durably(*app.env, file_path(app, kPendingCredentialsFile))) {
    return err(ErrorCode::kIo, removed.message());
  }
  return ok_status();
}

}  // namespace

Status save_credentials(const App& app, std::string_view username, const Identity& identity) {
  // An earlier save that stopped half-way is finished first, so that the
  // pending file below is this save's alone.
  if (auto earlier = load_pending(app)) TW_TRY(finish_pending(app, *earlier));
  const Credentials pair{std::string(username), verifier(identity.ed25519_public)};
  // The commit point: once the pair is in place, every reader takes it.
  if (auto committed = save_text(app, kPendingCredentialsFile, pair.verifier + "\n" + pair.username); !committed) {
    remove_quietly(app, kPendingCredentialsFile);  // renamed, but its folder failed to sync
    return committed;
  }
  // A failure from here on loses nothing: the pending pair stays in force
  // until the two files have caught up.
  (void)finish_pending(app, pair);
  return ok_status();
}

Result<bool> verify_identity(const App& app, const Identity& identity) {
  if (auto pending = load_pending(app)) return pending->verifier == verifier(identity.ed25519_public);
  auto data = read_all(file_path(app, kVerifierFile));
  if (!data) return data.failure();
  const std::string stored(data->begin(), data->end());
  return trim(stored) == verifier(identity.ed25519_public);
}

namespace {

constexpr std::size_t kPublicKeyHexDigits = 64;

bool lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The verifier in force: of a pending pair, else of identity.verifier.
std::optional<std::string> stored_verifier(const App& app) {
  if (auto pending = load_pending(app)) return pending->verifier;
  auto text = read_text(file_path(app, kVerifierFile));
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

void save_public_key(const App& app, const Identity& identity) {
  (void)save_text(app, kPublicKeyFile, identity.public_key_hex());
}

std::optional<std::string> load_public_key(const App& app) {
  auto text = read_text(file_path(app, kPublicKeyFile));
  if (!text) return std::nullopt;
  const std::string key(trim(*text));
  if (!lower_hex(key, kPublicKeyHexDigits)) return std::nullopt;
  const auto expected = stored_verifier(app);
  auto bytes = from_hex(key);
  if (!expected || !bytes || bytes->size() != 32) return std::nullopt;
  if (verifier(std::span<const std::uint8_t, 32>(bytes->data(), 32)) != *expected) return std::nullopt;
  return key;
}

std::optional<PreviousIdentity> load_previous_identity(const App& app) {
  auto text = read_text(file_path(app, kPreviousIdentityFile));
  if (!text || text->size() <= kPublicKeyHexDigits || (*text)[kPublicKeyHexDigits] != '\n') return std::nullopt;
  PreviousIdentity previous{text->substr(0, kPublicKeyHexDigits), text->substr(kPublicKeyHexDigits + 1)};
  if (!lower_hex(previous.public_key, kPublicKeyHexDigits)) return std::nullopt;
  return previous;
}

void save_previous_identity(const App& app) {
  const auto key = load_public_key(app);
  const auto username = load_username(app);
  if (!key || !username) return;
  (void)save_text(app, kPreviousIdentityFile, *key + "\n" + *username);
}

void remove_previous_identity(const App& app) { remove_quietly(app, kPreviousIdentityFile); }

std::optional<std::string> load_display_name(const App& app) { return read_text(file_path(app, kDisplayNameFile)); }

Status save_display_name(const App& app, std::string_view display_name) {
  return save_text(app, kDisplayNameFile, display_name);
}

Result<std::unique_ptr<Identity>> load_identity_encrypted(const App& app, std::string_view password) {
  auto blob = read_all(file_path(app, kEncryptedKeyFile));
  if (!blob) return wrap("failed to read key file: ", blob);
  credential::Seed seed;
  TW_TRY(credential::decrypt_key(*blob, password, seed));
  return Identity::from_secret_bytes(seed.span());
}

bool encrypted_identity_exists(const App& app) { return metadata_readable(file_path(app, kEncryptedKeyFile)); }
bool plaintext_identity_exists(const App& app) { return metadata_readable(file_path(app, kPlaintextKeyFile)); }

void remove_encrypted_identity(const App& app) { remove_quietly(app, kEncryptedKeyFile); }

void clear_all_identity_files(const App& app) {
  for (const char* name : {kPendingCredentialsFile, kUsernameFile, kVerifierFile, kPublicKeyFile, kEncryptedKeyFile,
                           kPlaintextKeyFile, kDisplayNameFile}) {
    remove_quietly(app, name);
  }
}

void remove_migrated_plaintext(const App& app, const Identity& identity) {
  auto old = read_all(file_path(app, kPlaintextKeyFile));
  if (!old) return;
  credential::Seed seed;
  const bool right_length = old->size() == seed.size();
  if (right_length) std::copy(old->begin(), old->end(), seed.bytes.begin());
  sodium_memzero(old->data(), old->size());
  if (!right_length) return;
  const auto migrated = Identity::from_secret_bytes(seed.span());
  if (sodium_memcmp(migrated->ed25519_public.data(), identity.ed25519_public.data(), identity.ed25519_public.size()) ==
      0) {
    remove_quietly(app, kPlaintextKeyFile);
  }
}

Result<std::unique_ptr<Identity>> migrate_plaintext_identity(const App& app, std::string_view password) {
  auto old = read_all(file_path(app, kPlaintextKeyFile));
  if (!old) return wrap("failed to read old key: ", old);
  credential::Seed seed;
  const bool right_length = old->size() == seed.size();
  if (right_length) std::copy(old->begin(), old->end(), seed.bytes.begin());
  sodium_memzero(old->data(), old->size());
  if (!right_length) return err("old key file has invalid length");

  auto identity = Identity::from_secret_bytes(seed.span());
  TW_TRY(ensure_dir(app));
  auto blob = credential::encrypt_key(seed.span(), password);
  if (!blob) return blob.failure();
  // The seed's only other copy goes only once the encrypted one is on the
  // device.
  TW_TRY(save_private(app, kEncryptedKeyFile, *blob));
  if (auto removed = files::remove_file_durably(*app.env, file_path(app, kPlaintextKeyFile))) {
    return err(ErrorCode::kIo, "failed to remove old key file: " + removed.message());
  }
  return identity;
}

}  // namespace tarnwick::identity::storage
