#include "identity/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "identity/credential.h"
#include "util/hex.h"

namespace tarnwick::identity::storage {
namespace {

std::string io_text(int error) { return std::strerror(error); }

// The whole file, or the io text of the failure.
Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(io_text(errno));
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
      return err(io_text(saved));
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

// Creates the data directory with its parents ("" is the working directory).
Status ensure_dir(const App& app) {
  const auto dir = data_dir(app);
  if (dir.empty()) return ok_status();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return ok_status();
}

// Writes `data` in place, replacing the file's content.
Status write_all(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(io_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return err(io_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(io_text(errno));
  return ok_status();
}

Status write_text(const std::filesystem::path& path, std::string_view text) {
  return write_all(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Status save_text(const App& app, const char* name, std::string_view text) {
  TW_TRY(ensure_dir(app));
  return write_text(file_path(app, name), text);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

std::filesystem::path file_path(const App& app, const char* name) { return data_dir(app) / name; }

std::string verifier(std::span<const std::uint8_t, 32> verifying_key) { return to_hex(crypto::sha256(verifying_key)); }

std::optional<std::string> load_username(const App& app) {
  auto text = read_text(file_path(app, kUsernameFile));
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status save_username(const App& app, std::string_view username) { return save_text(app, kUsernameFile, username); }

Status save_verifier(const App& app, const Identity& identity) {
  return save_text(app, kVerifierFile, verifier(identity.ed25519_public));
}

Result<bool> verify_identity(const App& app, const Identity& identity) {
  auto data = read_all(file_path(app, kVerifierFile));
  if (!data) return err(data.error());
  const std::string stored(data->begin(), data->end());
  return trim(stored) == verifier(identity.ed25519_public);
}

std::optional<std::string> load_display_name(const App& app) { return read_text(file_path(app, kDisplayNameFile)); }

Status save_display_name(const App& app, std::string_view display_name) {
  return save_text(app, kDisplayNameFile, display_name);
}

Result<std::unique_ptr<Identity>> load_identity_encrypted(const App& app, std::string_view password) {
  auto blob = read_all(file_path(app, kEncryptedKeyFile));
  if (!blob) return err("failed to read key file: " + blob.error());
  credential::Seed seed;
  TW_TRY(credential::decrypt_key(*blob, password, seed));
  return Identity::from_secret_bytes(seed.span());
}

bool encrypted_identity_exists(const App& app) { return metadata_readable(file_path(app, kEncryptedKeyFile)); }
bool plaintext_identity_exists(const App& app) { return metadata_readable(file_path(app, kPlaintextKeyFile)); }

void remove_encrypted_identity(const App& app) { remove_quietly(file_path(app, kEncryptedKeyFile)); }

void clear_all_identity_files(const App& app) {
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlaintextKeyFile, kDisplayNameFile}) {
    remove_quietly(file_path(app, name));
  }
}

Result<std::unique_ptr<Identity>> migrate_plaintext_identity(const App& app, std::string_view password) {
  auto old = read_all(file_path(app, kPlaintextKeyFile));
  if (!old) return err("failed to read old key: " + old.error());
  credential::Seed seed;
  const bool right_length = old->size() == seed.size();
  if (right_length) std::copy(old->begin(), old->end(), seed.bytes.begin());
  sodium_memzero(old->data(), old->size());
  if (!right_length) return err("old key file has invalid length");

  auto identity = Identity::from_secret_bytes(seed.span());
  TW_TRY(ensure_dir(app));
  auto blob = credential::encrypt_key(seed.span(), password);
  if (!blob) return err(blob.error());
  TW_TRY(write_all(file_path(app, kEncryptedKeyFile), *blob));
  const auto old_path = file_path(app, kPlaintextKeyFile);
  if (::unlink(old_path.c_str()) != 0) {
    const int saved = errno;
    return err("failed to remove old key file: " + io_text(saved));
  }
  return identity;
}

}  // namespace tarnwick::identity::storage
