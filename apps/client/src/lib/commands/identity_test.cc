// The identity commands through the command layer (bridge::dispatch), and a
// few through the real `tarnwick --stdio`.
#include "lib/commands/identity.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "identity/credential.h"
#include "identity/storage.h"
#include "test_support.h"
#include "util/hex.h"

// Argon2id at the production cost takes tens of milliseconds a call (far
// more under the sanitizers), and the crash-point test below derives the same
// few identities hundreds of times. Argon2id is a pure function of its
// inputs, so while a `MemoizedArgon2` is alive a repeated input is answered
// from memory; each first one is computed by libargon2 with the parameters
// the core passes, which stay those of production.
//
// The seam is the library call itself: this definition of argon2_hash, in the
// test program, is the one the core's calls reach; it forwards to libargon2's
// own (the next definition in lookup order, RTLD_NEXT).
namespace argon2_memo {
// Read on each hash call without taking the mutex, hence atomic. While it is false, calls go
// straight to the library.
std::atomic<bool> enabled{false};
// Guards `results`; it is not held while a hash is computed.
std::mutex mu;
std::map<std::string, std::string> results;  // inputs -> hash
}  // namespace argon2_memo

// C linkage and the library's exact signature give this function the same symbol name, which is
// what lets it stand in front of the library's own.
extern "C" int argon2_hash(const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism, const void* pwd,
                           const size_t pwdlen, const void* salt, const size_t saltlen, void* hash,
                           const size_t hashlen, char* encoded, const size_t encodedlen, argon2_type type,
                           const uint32_t version) {
  using Fn = decltype(&argon2_hash);
  // Looked up once. RTLD_NEXT starts the search after the object that holds this code, so it does
  // not find this function again and recurse.
  static const Fn library = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "argon2_hash"));
  if (library == nullptr) std::abort();  // libargon2 is not linked as a shared library
  const auto call = [&] {
    return library(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen, encoded, encodedlen, type,
                   version);
  };
  // The encoded form is not kept in the memo, and without a hash buffer there is nothing to fill
  // or store, so such calls are simply forwarded.
  if (!argon2_memo::enabled || encoded != nullptr || hash == nullptr) return call();

  std::string key;
  // The lengths are part of the key, so that the joined password and salt cannot be split in two
  // ways. Password "ab" with salt "c" gives "2,1," where "a" with "bc" gives "1,2,", although both
  // end in "abc".
  for (const std::uint64_t n : {std::uint64_t{t_cost}, std::uint64_t{m_cost}, std::uint64_t{parallelism},
                                std::uint64_t{static_cast<unsigned>(type)}, std::uint64_t{version},
                                std::uint64_t{pwdlen}, std::uint64_t{saltlen}, std::uint64_t{hashlen}}) {
    key += std::to_string(n) + ",";
  }
  key.append(static_cast<const char*>(pwd), pwdlen).append(static_cast<const char*>(salt), saltlen);
  {
    std::lock_guard lock(argon2_memo::mu);
    if (const auto found = argon2_memo::results.find(key); found != argon2_memo::results.end()) {
      // The hash length is also in the key, so a stored result has exactly the size of the
      // caller's buffer.
      std::copy(found->second.begin(), found->second.end(), static_cast<char*>(hash));
      return ARGON2_OK;
    }
  }
  const int rc = call();
  // Only successes are remembered; a failing call is run again each time. Two threads may compute
  // the same input at once, which does no harm because `emplace` keeps the first of two equal
  // results.
  if (rc == ARGON2_OK) {
    std::lock_guard lock(argon2_memo::mu);
    argon2_memo::results.emplace(std::move(key), std::string(static_cast<const char*>(hash), hashlen));
  }
  return rc;
}

namespace tarnwick::identity {
namespace {

// Turns the memo on for a scope and empties it at the end, so nothing carries over to the next
// test. It must not be nested, as the inner one's end would switch the memo off for the outer one.
// Copying is barred for the same reason.
struct MemoizedArgon2 {
  MemoizedArgon2() { argon2_memo::enabled = true; }
  ~MemoizedArgon2() {
    argon2_memo::enabled = false;
    std::lock_guard lock(argon2_memo::mu);
    argon2_memo::results.clear();
  }
  MemoizedArgon2(const MemoizedArgon2&) = delete;
  MemoizedArgon2& operator=(const MemoizedArgon2&) = delete;
};

using testing::TempDir;
namespace fs = std::filesystem;

// A file that does not exist reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Unlike the commands, this does not create the parent directory, and the file gets the default
// mode.
void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// One data directory; `restart()` begins a new process's locked state on it.
struct Client {
  // Declared first because `app` takes its path while being initialised. Members are destroyed in
  // reverse order, so the directory outlives the application and the state.
  TempDir tmp;
  App app = testing::make_app({{"TARNWICK_DATA_DIR", tmp.path().string()}});
  // Held by pointer so that `restart` can replace the whole state, with any unlocked identity in
  // it, while the files stay.
  std::unique_ptr<IdentityState> state = std::make_unique<IdentityState>();

  fs::path at(const char* name) const { return tmp.path() / name; }
  void restart() { state = std::make_unique<IdentityState>(); }
  // The context is built anew for each call, so a state replaced by `restart` or a changed
  // `app.env` takes effect with the next command.
  Result<Json> call(std::string_view command, const std::string& args = "{}") {
    bridge::Context ctx{app, nullptr, *state};
    return bridge::dispatch(command, Json::parse(args), ctx);
  }
  // A failure is recorded but does not stop the test; the caller goes on with a null value.
  Json ok(std::string_view command, const std::string& args = "{}") {
    auto result = call(command, args);
    EXPECT_TRUE(result.ok()) << command << " " << args << ": " << result.error();
    return result.ok() ? *result : Json();
  }
  std::string fail(std::string_view command, const std::string& args = "{}") {
    auto result = call(command, args);
    EXPECT_FALSE(result.ok()) << command << " " << args << " gave " << (result.ok() ? result->dump() : "");
    return result.ok() ? "" : result.error();
  }
  std::string public_key() { return ok("get_identity_info")["public_key"].get<std::string>(); }
  // The order is that of this list, not of the directory, so results can be compared directly. The
  // public key and previous identity files are not looked for, and so do not appear in the
  // expected lists even when they exist.
  std::vector<std::string> files() const {
    std::vector<std::string> present;
    for (const char* name : {storage::kUsernameFile, storage::kVerifierFile, storage::kDisplayNameFile,
                             storage::kEncryptedKeyFile, storage::kPlaintextKeyFile}) {
      if (fs::exists(at(name))) present.emplace_back(name);
    }
    return present;
  }
};

using Files = std::vector<std::string>;

// 32 different bytes, A0 to BF, so a cut or reordered seed would give another key.
const std::array<std::uint8_t, 32> kLegacySeed = [] {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 + i);
  return seed;
}();

// The seed that ("alice", "hunter22") derive, for legacy files that match.
std::array<std::uint8_t, 32> credential_seed(const std::string& username, const std::string& password) {
  // Takes the steps of the derivation one by one, salt from the username and then Argon2id over
  // the password, to get at the raw seed. The tests write that seed into legacy key files.
  std::array<std::uint8_t, 32> seed{};
  const auto salt = credential::identity_salt(username);
  EXPECT_TRUE(
      credential::argon2id({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt, seed).ok());
  return seed;
}

TEST(IdentityCommands, FreshDataDirectory) {
  Client c;
  EXPECT_EQ(c.ok("has_identity"), false);
  EXPECT_EQ(c.ok("has_stored_username"), false);
  EXPECT_EQ(c.ok("needs_migration"), false);
  EXPECT_EQ(c.ok("is_unlocked"), false);
  EXPECT_EQ(c.fail("get_identity_info"), "No identity loaded");
  EXPECT_EQ(c.fail("unlock_identity", R"({"password":"x"})"), "No identity found");
  EXPECT_EQ(c.fail("rotate_identity", R"({"currentPassword":"a","newUsername":"b","newPassword":"c"})"),
            "Not unlocked");
  // Migration reads the plaintext key file, so with none there the system's error text comes
  // through.
  EXPECT_EQ(c.fail("migrate_identity", R"({"password":"x"})"), "failed to read old key: No such file or directory");
  // Resetting an empty directory succeeds and leaves none of the listed identity files behind.
  EXPECT_EQ(c.ok("reset_identity"), Json(nullptr));
  EXPECT_EQ(c.ok("has_identity"), false);
  EXPECT_TRUE(c.files().empty());
}

TEST(IdentityCommands, SetupUnlockAndRestart) {
  Client c;
  EXPECT_EQ(c.ok("setup_identity", R"({"username":"alice","password":"hunter22","displayName":"alice"})"),
            Json(nullptr));
  EXPECT_EQ(c.ok("is_unlocked"), true);
  EXPECT_EQ(c.ok("has_identity"), true);
  EXPECT_EQ(c.ok("has_stored_username"), true);
  const Json info = c.ok("get_identity_info");
  const std::string key = info["public_key"].get<std::string>();
  ASSERT_EQ(key.size(), 64U);
  // The dumped text fixes the key order too. The fingerprint is the public key from digit 58 on,
  // the last six of 64.
  EXPECT_EQ(info.dump(),
            R"({"public_key":")" + key + R"(","fingerprint":")" + key.substr(58) + R"(","display_name":"alice"})");
  EXPECT_EQ(read(c.at(storage::kUsernameFile)), "alice");
  EXPECT_EQ(read(c.at(storage::kDisplayNameFile)), "alice");
  // The verifier is the hex SHA-256 of the 32 raw bytes of the public key, not of its hex text.
  EXPECT_EQ(read(c.at(storage::kVerifierFile)), to_hex(crypto::sha256(*from_hex(key))));
  EXPECT_EQ(c.files(), (Files{"username.txt", "identity.verifier", "display_name.txt"}));

  c.restart();
  EXPECT_EQ(c.ok("is_unlocked"), false);
  struct Case {
    const char* args;
    const char* error;  // nullptr: unlocks `key`
  };
  // A passed username is used exactly as given: another letter case or a trailing space derives
  // another identity, which shows as a wrong password. A null username counts as none, and the
  // stored one is used.
  const Case cases[] = {
      {R"({"password":"wrong"})", "Wrong password"},
      {R"({"password":"Hunter22"})", "Wrong password"},
      {R"({"password":"hunter22","username":"Alice"})", "Wrong password"},  // another identity
      {R"({"password":"hunter22","username":"alice "})", "Wrong password"},
      {R"({"password":""})", "Wrong password"},
      {R"({"password":"hunter22"})", nullptr},
      {R"({"password":"hunter22","username":null})", nullptr},
      {R"({"password":"hunter22","username":"alice"})", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    // Starts each row locked, so an earlier success cannot be mistaken for this row's.
    c.restart();
    if (k.error != nullptr) {
      EXPECT_EQ(c.fail("unlock_identity", k.args), k.error);
      EXPECT_EQ(c.ok("is_unlocked"), false);
    } else {
      EXPECT_EQ(c.ok("unlock_identity", k.args), Json(nullptr));
      EXPECT_EQ(c.public_key(), key);
    }
  }
  // "Wrong username": the passed name derives the stored identity, but the
  // stored (trimmed) name is another text.
  write(c.at(storage::kUsernameFile), "  bob\n");
  c.restart();
  EXPECT_EQ(c.fail("unlock_identity", R"({"password":"hunter22","username":"alice"})"), "Wrong username");
  EXPECT_EQ(c.ok("is_unlocked"), false);
  // A stored username with no verifier: the read error, as io text.
  fs::remove(c.at(storage::kVerifierFile));
  EXPECT_EQ(c.fail("unlock_identity", R"({"password":"hunter22"})"), "No such file or directory");
}

// The two clients have separate directories and share nothing but the credentials. Equal keys show
// that the derivation uses no random or per-directory input.
TEST(IdentityCommands, SameCredentialsSameIdentityEverywhere) {
  Client one, two;
  const std::string setup = R"({"username":"carol","password":"pa55word","displayName":"C"})";
  one.ok("setup_identity", setup);
  two.ok("setup_identity", setup);
  EXPECT_EQ(one.public_key(), two.public_key());
  EXPECT_EQ(one.ok("get_x25519_public_key"), two.ok("get_x25519_public_key"));

  struct Case {
    const char* name;
    const char* setup;
  };
  // Names are not normalised. The JSON escapes give "é" as one code point (C3 A9) here and as "e"
  // with a combining accent (65 CC 81) in the client below, so the salts differ and with them the
  // keys.
  const Case cases[] = {
      {"username letter case", R"({"username":"Carol","password":"pa55word","displayName":"C"})"},
      {"password letter case", R"({"username":"carol","password":"Pa55word","displayName":"C"})"},
      {"NFC against NFD", R"({"username":"carol\u00e9","password":"pa55word","displayName":"C"})"},
  };
  Client nfd;
  nfd.ok("setup_identity", R"({"username":"carole\u0301","password":"pa55word","displayName":"C"})");
  for (const Case& k : cases) {
    Client other;
    other.ok("setup_identity", k.setup);
    EXPECT_NE(other.public_key(), one.public_key()) << k.name;
    EXPECT_NE(other.public_key(), nfd.public_key()) << k.name;
  }
  // The empty username is accepted (the salt is the label alone).
  Client empty;
  // Empty credentials still derive an identity, so setup succeeds even with nothing typed.
  EXPECT_EQ(empty.ok("setup_identity", R"({"username":"","password":"","displayName":""})"), Json(nullptr));
  EXPECT_EQ(empty.ok("has_stored_username"), false);  // a blank username.txt counts as none
}

TEST(IdentityCommands, LegacyKeyMigration) {
  const std::string legacy(kLegacySeed.begin(), kLegacySeed.end());
  const std::string legacy_key = Identity::from_secret_bytes(kLegacySeed)->public_key_hex();
  struct Case {
    const char* name;
    std::string content;
    const char* args;
    const char* error;
    Files after;
    std::string key;  // the identity afterwards, unlocked again from the files
    const char* unlock;
  };
  // This seed is what the credentials themselves derive. A plaintext key file holding it is
  // therefore converted to the credential form when the username is passed.
  const auto alice_seed = credential_seed("alice", "hunter22");
  const std::string alice(alice_seed.begin(), alice_seed.end());
  const std::string alice_key = Identity::from_secret_bytes(alice_seed)->public_key_hex();
  // The length must be exactly 32 bytes; one less or one more is refused and the file stays. A
  // username that derives another identity gives the same result as none: the key is encrypted
  // under the password and no username is stored.
  const Case cases[] = {
      {"31 bytes",
       legacy.substr(0, 31),
       R"({"password":"pw"})",
       "old key file has invalid length",
       {"identity.key"},
       "",
       nullptr},
      {"33 bytes",
       legacy + "!",
       R"({"password":"pw"})",
       "old key file has invalid length",
       {"identity.key"},
       "",
       nullptr},
      {"no username",
       legacy,
       R"({"password":"pw","username":null})",
       nullptr,
       {"identity.key.enc"},
       legacy_key,
       R"({"password":"pw"})"},
      {"non-matching username",
       legacy,
       R"({"password":"pw","username":"alice"})",
       nullptr,
       {"identity.key.enc"},
       legacy_key,
       R"({"password":"pw"})"},
      {"matching username",
       alice,
       R"({"password":"hunter22","username":"alice"})",
       nullptr,
       {"username.txt", "identity.verifier"},
       alice_key,
       R"({"password":"hunter22"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    write(c.at(storage::kPlaintextKeyFile), k.content);
    EXPECT_EQ(c.ok("needs_migration"), true);
    EXPECT_EQ(c.ok("has_identity"), true);
    if (k.error != nullptr) {
      EXPECT_EQ(c.fail("migrate_identity", k.args), k.error);
      EXPECT_EQ(c.ok("is_unlocked"), false);
    } else {
      EXPECT_EQ(c.ok("migrate_identity", k.args), Json(nullptr));
      EXPECT_EQ(c.public_key(), k.key);
      EXPECT_EQ(c.ok("needs_migration"), false);
      // Unlocking again from a locked state proves that the files hold the identity, and not just
      // the memory of the session that migrated it.
      c.restart();
      EXPECT_EQ(c.ok("unlock_identity", k.unlock), Json(nullptr));
      EXPECT_EQ(c.public_key(), k.key) << "the migrated files hold the same identity";
    }
    // Checked after failures as well as successes: a refused migration must leave the old key file
    // in place and add nothing beside it.
    EXPECT_EQ(c.files(), k.after);
  }
}

TEST(IdentityCommands, EncryptedKeyFileUnlock) {
  // Encrypts the seed with the program's own function, so the file has the form that unlock
  // expects.
  const std::string blob = [] {
    auto bytes = *credential::encrypt_key(kLegacySeed, "pw");
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string file_key = Identity::from_secret_bytes(kLegacySeed)->public_key_hex();
  const auto alice_seed = credential_seed("alice", "hunter22");
  const std::string alice_blob = [&] {
    auto bytes = *credential::encrypt_key(alice_seed, "hunter22");
    return std::string(bytes.begin(), bytes.end());
  }();
  struct Case {
    const char* name;
    std::string content;
    const char* args;
    const char* error;
    Files after;
  };
  // 27 bytes are refused for their length. 28 bytes pass that check and then fail to decrypt, with
  // the same message as a wrong password, so the lower limit lies exactly between the two rows.
  const Case cases[] = {
      {"wrong password", blob, R"({"password":"PW"})", "wrong password or corrupted key file", {"identity.key.enc"}},
      {"27 bytes", blob.substr(0, 27), R"({"password":"pw"})", "encrypted key blob too short", {"identity.key.enc"}},
      {"28 bytes",
       blob.substr(0, 28),
       R"({"password":"pw"})",
       "wrong password or corrupted key file",
       {"identity.key.enc"}},
      {"right password", blob, R"({"password":"pw"})", nullptr, {"identity.key.enc"}},
      {"username deriving another identity",
       blob,
       R"({"password":"pw","username":"alice"})",
       nullptr,
       {"identity.key.enc"}},
      {"username deriving the same identity",
       alice_blob,
       R"({"password":"hunter22","username":"alice"})",
       nullptr,
       {"username.txt", "identity.verifier"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    write(c.at(storage::kEncryptedKeyFile), k.content);
    EXPECT_EQ(c.ok("has_identity"), true);
    EXPECT_EQ(c.ok("needs_migration"), false);
    if (k.error != nullptr) {
      EXPECT_EQ(c.fail("unlock_identity", k.args), k.error);
      EXPECT_EQ(c.ok("is_unlocked"), false);
    } else {
      EXPECT_EQ(c.ok("unlock_identity", k.args), Json(nullptr));
      EXPECT_EQ(c.ok("is_unlocked"), true);
      // The key file holds no display name, and none was saved, so the name is null even though
      // the identity is unlocked.
      EXPECT_EQ(c.ok("get_identity_info")["display_name"], Json(nullptr));
    }
    EXPECT_EQ(c.files(), k.after);
  }
  // Both legacy files: the encrypted one takes precedence.
  Client both;
  write(both.at(storage::kEncryptedKeyFile), blob);
  // These seven bytes are no valid key, so migration would refuse them. The unlock below succeeds
  // because it takes the identity from the encrypted file.
  write(both.at(storage::kPlaintextKeyFile), "garbage");
  EXPECT_EQ(both.ok("needs_migration"), false);
  EXPECT_EQ(both.ok("unlock_identity", R"({"password":"pw"})"), Json(nullptr));
  EXPECT_EQ(both.public_key(), file_key);
}

TEST(IdentityCommands, Rotation) {
  Client c;
  c.ok("setup_identity", R"({"username":"dave","password":"old-pass","displayName":"Dave"})");
  const std::string old_key = c.public_key();
  const std::string old_verifier = read(c.at(storage::kVerifierFile));
  // A refused rotation must change neither the files nor the unlocked identity, which the three
  // checks after it confirm.
  EXPECT_EQ(c.fail("rotate_identity", R"({"currentPassword":"wrong","newUsername":"eve","newPassword":"new-pass"})"),
            "Wrong password");
  EXPECT_EQ(read(c.at(storage::kUsernameFile)), "dave");
  EXPECT_EQ(read(c.at(storage::kVerifierFile)), old_verifier);
  EXPECT_EQ(c.public_key(), old_key);

  auto rotated =
      c.ok("rotate_identity", R"({"currentPassword":"old-pass","newUsername":"eve","newPassword":"new-pass"})");
  ASSERT_TRUE(rotated.is_string());
  EXPECT_NE(rotated.get<std::string>(), old_key);
  // The session holds the new identity at once, without another unlock.
  EXPECT_EQ(c.public_key(), rotated.get<std::string>());
  // The display name is not tied to the key, so it survives the rotation.
  EXPECT_EQ(c.ok("get_identity_info")["display_name"], "Dave");
  EXPECT_EQ(read(c.at(storage::kUsernameFile)), "eve");
  EXPECT_NE(read(c.at(storage::kVerifierFile)), old_verifier);
  c.restart();
  // After the restart the stored username is "eve", so the old password derives a key that the new
  // verifier does not match.
  EXPECT_EQ(c.fail("unlock_identity", R"({"password":"old-pass"})"), "Wrong password");
  EXPECT_EQ(c.ok("unlock_identity", R"({"password":"new-pass"})"), Json(nullptr));
  EXPECT_EQ(c.public_key(), rotated.get<std::string>());

  // From the encrypted form: the key file proves the password, then goes.
  Client enc;
  {
    auto bytes = *credential::encrypt_key(kLegacySeed, "pw");
    write(enc.at(storage::kEncryptedKeyFile), std::string(bytes.begin(), bytes.end()));
  }
  enc.ok("unlock_identity", R"({"password":"pw"})");
  EXPECT_EQ(enc.fail("rotate_identity", R"({"currentPassword":"x","newUsername":"f","newPassword":"new-pass"})"),
            "wrong password or corrupted key file");
  EXPECT_EQ(enc.files(), (Files{"identity.key.enc"}));
  enc.ok("rotate_identity", R"({"currentPassword":"pw","newUsername":"f","newPassword":"new-pass"})");
  EXPECT_EQ(enc.files(), (Files{"username.txt", "identity.verifier"}));

  // Unlocked, but the files are gone.
  Client gone;
  gone.ok("setup_identity", R"({"username":"g","password":"p","displayName":"G"})");
  // The identity is still in memory, but with neither a username nor an encrypted key file there
  // is nothing to check the current password against.
  for (const char* name : {storage::kUsernameFile, storage::kVerifierFile}) fs::remove(gone.at(name));
  EXPECT_EQ(gone.fail("rotate_identity", R"({"currentPassword":"p","newUsername":"h","newPassword":"q"})"),
            "No identity to rotate");
}

TEST(IdentityCommands, ResetDisplayNameAndSetupOverLegacyFiles) {
  Client c;
  EXPECT_EQ(c.ok("update_display_name", R"({"displayName":" New name "})"), Json(nullptr));
  // The display name is kept with its spaces, whereas the stored username is trimmed when read.
  EXPECT_EQ(read(c.at(storage::kDisplayNameFile)), " New name ");
  EXPECT_EQ(c.ok("has_identity"), false) << "a display name alone is no identity";

  TempDir tmp;
  // Neither "x" nor "y" exists yet, so saving must create the whole path.
  App nested = testing::make_app({{"TARNWICK_DATA_DIR", (tmp.path() / "x" / "y").string()}});
  IdentityState state;
  bridge::Context ctx{nested, nullptr, state};
  ASSERT_TRUE(bridge::dispatch("update_display_name", Json::parse(R"({"displayName":"n"})"), ctx).ok());
  EXPECT_EQ(read(tmp.path() / "x" / "y" / storage::kDisplayNameFile), "n");

  write(c.at(storage::kEncryptedKeyFile), "old");
  write(c.at(storage::kPlaintextKeyFile), "older");
  // No reset has taken place, so there is no previous identity and setup needs no confirmation.
  // The five files counted below are the username, verifier and display name it writes and the two
  // legacy files.
  c.ok("setup_identity", R"({"username":"i","password":"p","displayName":"I"})");
  EXPECT_EQ(c.files().size(), 5U) << "setup leaves the legacy files in place";
  c.ok("reset_identity");
  EXPECT_TRUE(c.files().empty());
  EXPECT_EQ(c.ok("is_unlocked"), false);
  EXPECT_EQ(c.ok("has_identity"), false);
  EXPECT_EQ(c.fail("get_identity_info"), "No identity loaded");
}

// A locked screen names the identity it unlocks, and setup after a reset
// refuses, until told, credentials that would make another identity.
TEST(IdentityCommands, StoredIdentityAndSetupAfterReset) {
  // This test derives the same few credentials again and again, so repeated hashes come from
  // memory.
  const MemoizedArgon2 memoized;
  Client c;
  const auto stored = [&] { return c.ok("stored_identity"); };
  EXPECT_EQ(stored().dump(), R"({"username":null,"public_key":null,"previous":null})");

  c.ok("setup_identity", R"({"username":"alice","password":"hunter22","displayName":""})");
  const std::string alice = c.public_key();
  // From here the answers come from the files, as no identity is unlocked.
  c.restart();
  EXPECT_EQ(stored()["username"], "alice");
  EXPECT_EQ(stored()["public_key"], alice) << "named while locked";

  // A key file that does not hash to the verifier (a stale or edited one) names nothing.
  const std::string other = credential::derive_identity("mallory", "x").value()->public_key_hex();
  write(c.at(storage::kPublicKeyFile), other);
  EXPECT_EQ(stored()["public_key"], nullptr);
  // Directories from before the file get it at their next unlock.
  fs::remove(c.at(storage::kPublicKeyFile));
  // With the file gone no public key can be loaded, and that is the condition on which unlock
  // writes it again.
  c.ok("unlock_identity", R"({"password":"hunter22"})");
  EXPECT_EQ(stored()["public_key"], alice);

  // Reset moves the username and public key into "previous" and clears the rest, so `has_identity`
  // turns false while the old identity can still be named.
  c.ok("reset_identity");
  EXPECT_EQ(c.ok("has_identity"), false);
  EXPECT_EQ(stored().dump(),
            R"({"username":null,"public_key":null,"previous":{"username":"alice","public_key":")" + alice + R"("}})");

  // A mistyped password writes nothing and says why; the same credentials,
  // or an explicit yes, go ahead.
  EXPECT_EQ(c.fail("setup_identity", R"({"username":"alice","password":"hunter23","displayName":""})"),
            "This makes a new identity");
  // Uses `call` and not `fail`, because `fail` returns just the text and the code is wanted here.
  EXPECT_EQ(c.call("setup_identity", R"({"username":"alice","password":"hunter23","displayName":""})").code(),
            ErrorCode::kNewIdentity)
      << "the screen asks on this code, not on the text";
  // The refusal comes before the first write, so there is still nothing stored and nothing
  // unlocked.
  EXPECT_EQ(c.ok("has_identity"), false);
  EXPECT_EQ(c.ok("is_unlocked"), false);
  EXPECT_EQ(
      c.fail("setup_identity", R"({"username":"bob","password":"hunter22","displayName":"","newIdentity":false})"),
      "This makes a new identity");
  // Passes without `newIdentity`, since the derived key equals the previous one.
  c.ok("setup_identity", R"({"username":"alice","password":"hunter22","displayName":""})");
  EXPECT_EQ(c.public_key(), alice);
  EXPECT_EQ(stored()["previous"], nullptr) << "a setup ends the comparison";

  c.ok("reset_identity");
  // "bob" derives another key than the previous "alice", so the explicit yes is needed.
  c.ok("setup_identity", R"({"username":"bob","password":"hunter22","displayName":"","newIdentity":true})");
  EXPECT_NE(c.public_key(), alice);
  EXPECT_EQ(stored()["username"], "bob");
  EXPECT_EQ(stored()["previous"], nullptr);

  // Rotation names the new identity.
  const Json rotated =
      c.ok("rotate_identity", R"({"currentPassword":"hunter22","newUsername":"carol","newPassword":"p2"})");
  // Rotation returns the new public key, which must be the one now stored in the file.
  EXPECT_EQ(stored()["public_key"], rotated);
}

// The identity files allow offline password guessing: only their owner may
// read them, whatever the umask, from every command that writes them.
TEST(IdentityCommands, FilesAreReadableByTheOwnerOnly) {
  // Under this umask a file created with the usual mode would be 0644 and a directory 0755.
  // Finding 0600 and 0700 shows that the modes are set by the program.
  const testing::ScopedUmask umask(022);
  TempDir tmp;
  // A path that does not exist yet, so that the first command creates the directory and its mode
  // is the program's choice.
  const fs::path dir = tmp.path() / "data";
  App app = testing::make_app({{"TARNWICK_DATA_DIR", dir.string()}});
  IdentityState state;
  bridge::Context ctx{app, nullptr, state};
  // The assertion ends the lambda, not the test, so a failed command is reported and the later
  // steps still run.
  const auto run = [&](const char* command, const char* args) {
    auto result = bridge::dispatch(command, Json::parse(args), ctx);
    ASSERT_TRUE(result.ok()) << command << ": " << result.error();
  };
  run("update_display_name", R"({"displayName":"n"})");
  EXPECT_EQ(testing::mode_of(dir), 0700);
  EXPECT_EQ(testing::mode_of(dir / storage::kDisplayNameFile), 0600);

  // Written by the test itself, after a command has created the directory. Its own mode is not
  // checked, only that of the encrypted file that migration makes from it.
  write(dir / storage::kPlaintextKeyFile, std::string(kLegacySeed.begin(), kLegacySeed.end()));
  run("migrate_identity", R"({"password":"pw"})");
  EXPECT_EQ(testing::mode_of(dir / storage::kEncryptedKeyFile), 0600);

  run("rotate_identity", R"({"currentPassword":"pw","newUsername":"m","newPassword":"q"})");
  // Reset records the rotated identity "m" as the previous one. The setup that follows uses other
  // credentials and must therefore pass `newIdentity`.
  run("reset_identity", "{}");
  EXPECT_EQ(testing::mode_of(dir / storage::kPreviousIdentityFile), 0600);
  run("setup_identity", R"({"username":"l","password":"p","displayName":"L","newIdentity":true})");
  run("rotate_identity", R"({"currentPassword":"p","newUsername":"m","newPassword":"q"})");
  for (const char* name :
       {storage::kUsernameFile, storage::kVerifierFile, storage::kDisplayNameFile, storage::kPublicKeyFile}) {
    EXPECT_EQ(testing::mode_of(dir / name), 0600) << name;
  }
  EXPECT_EQ(testing::mode_of(dir), 0700);
}

TEST(IdentityCommands, WriteFailuresAreIoText) {
  TempDir tmp;
  write(tmp.path() / "file", "x");
  // A regular file stands where a directory is needed, so creating anything below it fails with
  // ENOTDIR whatever the user's rights.
  App app = testing::make_app({{"TARNWICK_DATA_DIR", (tmp.path() / "file" / "sub").string()}});
  IdentityState state;
  bridge::Context ctx{app, nullptr, state};
  for (const char* call : {"setup_identity", "update_display_name"}) {
    // One set of arguments serves both commands; the extra keys do not hinder
    // `update_display_name`.
    auto result = bridge::dispatch(call, Json::parse(R"({"username":"u","password":"p","displayName":"d"})"), ctx);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory");
  }
  EXPECT_FALSE(bridge::dispatch("is_unlocked", Json::object(), ctx)->get<bool>()) << "a failed setup stores nothing";
}

TEST(IdentityCommands, PoisonedLock) {
  Client c;
  c.ok("setup_identity", R"({"username":"j","password":"p","displayName":"J"})");
  try {
    // The exception destroys the lock while the stack unwinds, and that is what marks the state as
    // poisoned. Catching it outside does not undo the mark.
    auto lock = c.state->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"is_unlocked", "get_identity_info"}) {
    EXPECT_EQ(c.fail(command), "poisoned lock: another task failed inside") << command;
  }
  // The password is right and its derivation succeeds; the failure comes at the end, when the
  // identity is to be stored.
  EXPECT_EQ(c.fail("unlock_identity", R"({"password":"p"})"), "poisoned lock: another task failed inside");
  // Rotation takes the lock before it reads or writes a file, so here it cannot have changed
  // anything on disk.
  EXPECT_EQ(c.fail("rotate_identity", R"({"currentPassword":"p","newUsername":"k","newPassword":"q"})"),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(read(c.at(storage::kUsernameFile)), "j") << "rotation changed nothing";
  EXPECT_EQ(c.ok("has_identity"), true) << "the lock-free commands still work";
  // reset_identity removes the files first, then fails to empty the state.
  EXPECT_EQ(c.fail("reset_identity"), "poisoned lock: another task failed inside");
  EXPECT_EQ(c.ok("has_identity"), false);
}

// Stops the file system as a crash of the program would: the `stop_at`th
// change that a restarted program can see (a file renamed into place or
// removed), counted from 1, fails, and so does everything after it.
// Temporary files are written as usual: they are never read, and a leftover
// one is stepped over (see the WriteFileAtomically test).
struct CrashEnv : files::EnvWrapper {
  // With `stop_at` 1 the first visible change already fails.
  explicit CrashEnv(int stop_at) : EnvWrapper(files::Env::default_env()), left(stop_at) {}
  int left;
  bool crashed = false;

  // Whether the next visible change may happen.
  bool change() {
    // With `stop_at` 2 the first change lowers `left` to 1 and goes through, and the second lowers
    // it to 0 and fails. After that the count is no longer touched and every change is refused.
    if (!crashed && --left == 0) crashed = true;
    return !crashed;
  }
  static std::error_code down() { return std::make_error_code(std::errc::io_error); }

  // Does not count as a change, but fails once the crash has happened, as a stopped program
  // creates no files either.
  std::error_code new_exclusive_file(const fs::path& path, unsigned mode,
                                     std::unique_ptr<files::WritableFile>* out) override {
    return crashed ? down() : target()->new_exclusive_file(path, mode, out);
  }
  std::error_code rename_file(const fs::path& from, const fs::path& to) override {
    return change() ? target()->rename_file(from, to) : down();
  }
  std::error_code remove_file(const fs::path& path) override { return change() ? target()->remove_file(path) : down(); }
  // Syncing alters nothing a restarted program can see, so it is not counted.
  std::error_code sync_dir(const fs::path& dir) override { return crashed ? down() : target()->sync_dir(dir); }
};

// Every write of the identity files stopped at every step in turn: after a
// restart the person can still get in, with the old credentials or the new
// ones, never locked out and never with a mix of the two.
TEST(IdentityCommands, EveryCrashPointLeavesAUsableIdentity) {
  // The loop below repeats the same derivations for every crash point, so the memo spares most of
  // the hashing.
  const MemoizedArgon2 memoized;
  const std::string legacy(kLegacySeed.begin(), kLegacySeed.end());
  const std::string legacy_key = Identity::from_secret_bytes(kLegacySeed)->public_key_hex();
  const auto alice_seed = credential_seed("alice", "hunter22");
  const std::string alice_key = Identity::from_secret_bytes(alice_seed)->public_key_hex();
  const std::string dave_key = credential::derive_identity("dave", "old-pass").value()->public_key_hex();
  const std::string eve_key = credential::derive_identity("eve", "new-pass").value()->public_key_hex();
  const std::string blob = [] {
    auto bytes = *credential::encrypt_key(kLegacySeed, "pw");
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string alice_blob = [&] {
    auto bytes = *credential::encrypt_key(alice_seed, "hunter22");
    return std::string(bytes.begin(), bytes.end());
  }();

  // Whether `args` unlock the identity `key` after a restart.
  const auto unlocks = [](Client& c, const std::string& args, const std::string& key) {
    c.restart();
    return c.call("unlock_identity", args).ok() && c.public_key() == key;
  };
  // Whether the legacy key still waits for its migration, and migrates.
  const auto migrates = [](Client& c, const std::string& args, const std::string& key) {
    c.restart();
    // `needs_migration` is asked first, as it is true only while no newer form exists. If it is
    // false nothing is touched, and the caller can go on to try an unlock.
    return c.ok("needs_migration") == true && c.call("migrate_identity", args).ok() && c.public_key() == key;
  };
  struct Case {
    const char* name;
    std::function<void(Client&)> before;  // with the real file system
    const char* command;
    const char* args;
    std::function<bool(Client&)> usable;  // after the restart
  };
  // For each row, `usable` lists the states a crash may leave. An unfinished setup may leave no
  // identity at all, since there was none before; the other rows start with one and must keep it
  // reachable.
  const Case cases[] = {
      {"setup", [](Client&) {}, "setup_identity", R"({"username":"alice","password":"hunter22","displayName":"Al"})",
       [&](Client& c) {
         return (c.ok("has_identity") == false) || unlocks(c, R"({"password":"hunter22"})", alice_key);
       }},
      {"rotation",
       [](Client& c) { c.ok("setup_identity", R"({"username":"dave","password":"old-pass","displayName":"D"})"); },
       "rotate_identity", R"({"currentPassword":"old-pass","newUsername":"eve","newPassword":"new-pass"})",
       [&](Client& c) {
         // The old pair or the new pair must open its own identity. A username from one and a
         // verifier from the other would open neither.
         return unlocks(c, R"({"password":"old-pass"})", dave_key) || unlocks(c, R"({"password":"new-pass"})", eve_key);
       }},
      {"rotation from the key file",
       [&](Client& c) {
         write(c.at(storage::kEncryptedKeyFile), blob);
         c.ok("unlock_identity", R"({"password":"pw"})");
       },
       "rotate_identity", R"({"currentPassword":"pw","newUsername":"eve","newPassword":"new-pass"})",
       [&](Client& c) {
         return unlocks(c, R"({"password":"pw"})", legacy_key) || unlocks(c, R"({"password":"new-pass"})", eve_key);
       }},
      {"migration", [&](Client& c) { write(c.at(storage::kPlaintextKeyFile), legacy); }, "migrate_identity",
       R"({"password":"pw"})",
       [&](Client& c) {
         // The order matters: the unlock runs before the check for the plaintext file, because
         // unlocking is what clears up a copy left by the crash.
         return migrates(c, R"({"password":"pw"})", legacy_key) ||
                (unlocks(c, R"({"password":"pw"})", legacy_key) && !fs::exists(c.at(storage::kPlaintextKeyFile)));
       }},
      {"migration to credentials",
       [&](Client& c) { write(c.at(storage::kPlaintextKeyFile), std::string(alice_seed.begin(), alice_seed.end())); },
       "migrate_identity", R"({"password":"hunter22","username":"alice"})",
       [&](Client& c) {
         // The username is not passed again. Either the migration is still to be done, or the
         // password alone opens what is there, be it the encrypted file or the stored credentials.
         return migrates(c, R"({"password":"hunter22"})", alice_key) ||
                unlocks(c, R"({"password":"hunter22"})", alice_key);
       }},
      {"unlock converting the key file", [&](Client& c) { write(c.at(storage::kEncryptedKeyFile), alice_blob); },
       "unlock_identity", R"({"password":"hunter22","username":"alice"})",
       [&](Client& c) { return unlocks(c, R"({"password":"hunter22"})", alice_key); }},
  };
  for (const Case& k : cases) {
    int points = 0;
    // Moves the crash one change further with each round, on a new directory, until the command
    // finishes. A command with three visible changes is stopped at 1, 2 and 3 and completes in the
    // fourth round.
    for (int stop_at = 1;; ++stop_at) {
      SCOPED_TRACE(std::string(k.name) + ", stopped at change " + std::to_string(stop_at));
      Client c;
      k.before(c);
      CrashEnv crash(stop_at);
      // Swapped in after the preparation, so only the command under test meets the crash.
      c.app.env = &crash;
      (void)c.call(k.command, k.args);
      // The restarted program works on the real file system again. This also keeps `app` from
      // pointing to `crash` when that goes out of scope.
      c.app.env = files::Env::default_env();
      if (!crash.crashed) break;  // the command ran to its end
      ++points;
      // Listed before `usable` runs, because its unlock or migration may change the files and hide
      // what the crash left.
      const Files left = c.files();
      EXPECT_TRUE(k.usable(c)) << "files: " << ::testing::PrintToString(left);
      // Bounds the otherwise endless loop, should a command never run to its end.
      ASSERT_LT(stop_at, 50);
    }
    // Fails if a command no longer writes through `app.env`: then no crash would take place and
    // the loop would prove nothing.
    EXPECT_GE(points, 2) << k.name;
  }
}

// Secrets never appear in error texts: collect every error of a session and
// look for the password, the seed and the secret keys in them.
TEST(IdentityCommands, ErrorsNeverCarrySecrets) {
  Client c;
  const std::string password = "S3cret-Passw0rd";
  c.ok("setup_identity", R"({"username":"k","password":")" + password + R"(","displayName":"K"})");
  // Derived again from the credentials, because the client's commands used here do not give out
  // the seed or the secret keys.
  const auto seed = credential_seed("k", password);
  const auto id = Identity::from_secret_bytes(seed);
  std::vector<std::string> errors;
  // The wrong password differs from the right one in its last letter, and the right one is passed
  // as the new password, so both could reach the error text.
  errors.push_back(
      c.fail("rotate_identity",
             R"({"currentPassword":"S3cret-Passw0rX","newUsername":"x","newPassword":")" + password + R"("})"));
  c.restart();
  errors.push_back(c.fail("unlock_identity", R"({"password":"S3cret-Passw0rX"})"));
  for (const std::string& e : errors) {
    // "Passw0r" is part of both the right and the mistyped password, so one search covers either.
    EXPECT_EQ(e.find("Passw0r"), std::string::npos) << e;
    EXPECT_EQ(e.find(to_hex(seed)), std::string::npos) << e;
    EXPECT_EQ(e.find(to_hex(id->x25519_secret)), std::string::npos) << e;
  }
}

// The same paths through the real binary: one process sets up, a second one
// (a restart) unlocks and reads the identity back.
TEST(IdentityStdio, SetupThenUnlockAfterRestart) {
  TempDir dir;
  // The data directory is all that the two processes share.
  const std::map<std::string, std::optional<std::string>> env{{"TARNWICK_DATA_DIR", dir.path().string()}};
  // One JSON request stands on each line. The process answers them in order and leaves with code 0
  // when its input ends.
  auto first = testing::run_binary(
      {"--stdio"},
      R"({"id":1,"command":"has_identity"})"
      "\n"
      R"({"id":2,"command":"setup_identity","args":{"username":"alice","password":"hunter22","displayName":"Al"}})"
      "\n"
      R"({"id":3,"command":"get_identity_info"})"
      "\n",
      env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::istringstream lines(first.out);
  std::string line;
  std::vector<Json> replies;
  while (std::getline(lines, line)) replies.push_back(Json::parse(line));
  ASSERT_EQ(replies.size(), 3U) << first.out;
  EXPECT_EQ(replies[0].dump(), R"({"id":1,"result":false})");
  EXPECT_EQ(replies[1].dump(), R"({"id":2,"result":null})");
  const std::string key = replies[2]["result"]["public_key"].get<std::string>();
  EXPECT_EQ(replies[2]["result"]["display_name"], "Al");
  // Neither the replies nor the diagnostic output may repeat the password that was sent.
  EXPECT_EQ(first.out.find("hunter22"), std::string::npos);
  EXPECT_EQ(first.err.find("hunter22"), std::string::npos);

  // The new process starts locked. A refused unlock does not end it, and the next request with the
  // right password succeeds.
  auto second =
      testing::run_binary({"--stdio"},
                          R"({"id":1,"command":"is_unlocked"})"
                          "\n"
                          R"({"id":2,"command":"unlock_identity","args":{"password":"nope"}})"
                          "\n"
                          R"({"id":3,"command":"unlock_identity","args":{"password":"hunter22","username":null}})"
                          "\n"
                          R"({"id":4,"command":"get_identity_info"})"
                          "\n"
                          R"({"id":5,"command":"reset_identity"})"
                          "\n"
                          R"({"id":6,"command":"has_identity"})"
                          "\n",
                          env);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Compares the whole output, so an extra line would fail too. An error reply carries a code
  // beside its text, and the public key must be the one the first process reported.
  EXPECT_EQ(second.out, R"({"id":1,"result":false})"
                        "\n"
                        R"({"id":2,"error":"Wrong password","code":"wrong_credentials"})"
                        "\n"
                        R"({"id":3,"result":null})"
                        "\n"
                        R"({"id":4,"result":{"public_key":")" +
                            key + R"(","fingerprint":")" + key.substr(58) +
                            R"(","display_name":"Al"}})"
                            "\n"
                            R"({"id":5,"result":null})"
                            "\n"
                            R"({"id":6,"result":false})"
                            "\n");
}

}  // namespace
}  // namespace tarnwick::identity
