// The readers of the identity files: the pending credentials pair, the
// username, the verifier and the two key files, as another program, a
// half-finished write or a damaged disk may leave them.
//
// Input: the parts below separated by NUL bytes; a file whose part is
// missing (fewer parts) does not exist, an empty part is an empty file.
//
// The key file's password derivation (Argon2id, 19 MiB) would make every
// run take a tenth of a second, so past the length check the key file goes
// through what decrypt_key runs after it, with a fixed key instead.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "identity/credential.h"
#include "identity/storage.h"

namespace {

namespace fs = std::filesystem;
namespace storage = tarnwick::identity::storage;
namespace credential = tarnwick::identity::credential;

constexpr const char* kFiles[] = {storage::kPendingCredentialsFile, storage::kUsernameFile, storage::kVerifierFile,
                                  storage::kPlaintextKeyFile, storage::kEncryptedKeyFile};

struct Fixture {
  fs::path dir;
  tarnwick::App app;
  std::unique_ptr<tarnwick::identity::Identity> identity;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "identity-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    app.getenv = [path = dir.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == tarnwick::kDataDirVariable) return path;
      return std::nullopt;
    };
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    identity = tarnwick::identity::Identity::from_secret_bytes(seed);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool more = true;
  std::string key_file;
  for (const char* name : kFiles) {
    const fs::path path = f.dir / name;
    if (!more) {
      ::unlink(path.c_str());
      continue;
    }
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    more = end != std::string_view::npos;
    rest = more ? rest.substr(end + 1) : std::string_view();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(part.data(), static_cast<std::streamsize>(part.size()));
    if (name == storage::kEncryptedKeyFile) key_file = part;
  }

  if (const auto username = storage::load_username(f.app)) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    if (username->empty() || kSpace.find(username->front()) != std::string_view::npos ||
        kSpace.find(username->back()) != std::string_view::npos) {
      std::abort();
    }
  }
  (void)storage::verify_identity(f.app, *f.identity);
  (void)storage::encrypted_identity_exists(f.app);
  storage::remove_migrated_plaintext(f.app, *f.identity);

  const std::span<const std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(key_file.data()), key_file.size());
  if (blob.size() < credential::kKeyFileHeaderBytes) {
    credential::Seed seed;
    if (credential::decrypt_key(blob, "password", seed)) std::abort();
  } else {
    std::array<std::uint8_t, 32> key{};
    (void)tarnwick::crypto::decrypt_with_key(key, blob.subspan(credential::kKeyFileSaltBytes));
  }
  return 0;
}
