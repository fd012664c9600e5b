/*
 * Runs the credential, display name and key file functions against real files in temporary
 * directories. Most tests plant bytes with `write`, call a storage function, then compare its
 * result or the bytes that `read` finds on disk. The App handed to each call has TARNWICK_DATA_DIR
 * set to a path under the temporary directory, which is how `data_dir` ends up there. Identities
 * come from one fixed seed or from a copy with one bit flipped, so keys and verifiers repeat from
 * run to run. Steps within a test build on the files left by earlier steps, so their order
 * matters.
 */
#include "identity/storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "identity/credential.h"
#include "test_support.h"
#include "util/hex.h"

namespace tarnwick::identity::storage {
namespace {

using testing::TempDir;

// A file that cannot be opened reads as an empty string, so tests that must tell missing from
// empty ask `std::filesystem::exists` as well.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any previous content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call reads it. The parent directory must already exist,
// and a failure goes unreported.
void write(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// `tmp` must stay declared before `app`: members are initialised in declaration order, and the
// initialiser of `app` reads `tmp.path()`.
struct Dir {
  TempDir tmp;
  App app = testing::make_app({{"TARNWICK_DATA_DIR", tmp.path().string()}});
  std::filesystem::path at(const char* name) const { return tmp.path() / name; }
};

// The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps and no two are equal; a shifted or
// cut copy cannot pass for the whole seed.
const std::array<std::uint8_t, 32> kSeed = [] {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}();

TEST(Storage, UsernameFile) {
  Dir d;
  EXPECT_FALSE(load_username(d.app).has_value()) << "missing";
  ASSERT_TRUE(save_credentials(d.app, " alice \n", *Identity::from_secret_bytes(kSeed)).ok());
  EXPECT_EQ(read(d.at(kUsernameFile)), " alice \n") << "written exactly as passed";
  EXPECT_EQ(*load_username(d.app), "alice") << "read trimmed";
  EXPECT_FALSE(std::filesystem::exists(d.at(kPendingCredentialsFile))) << "dropped once both files are written";
  // These writes bypass save_credentials, and they take effect only because the pending file is
  // gone; a valid pending pair would hide username.txt.
  for (const char* blank : {"", " ", " \r\n\t \n"}) {
    write(d.at(kUsernameFile), blank);
    EXPECT_FALSE(load_username(d.app).has_value()) << "blank counts as none";
  }
}

TEST(Storage, VerifierFile) {
  Dir d;
  const auto id = Identity::from_secret_bytes(kSeed);
  // With no pending pair and no verifier file, the strerror text comes through as an error rather
  // than as a false result.
  auto missing = verify_identity(d.app, *id);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  ASSERT_TRUE(save_credentials(d.app, "u", *id).ok());
  const std::string content = read(d.at(kVerifierFile));
  EXPECT_EQ(content, to_hex(crypto::sha256(id->ed25519_public)));
  EXPECT_EQ(content.size(), 64U);
  EXPECT_TRUE(*verify_identity(d.app, *id));

  write(d.at(kVerifierFile), content + "\r\n");
  EXPECT_TRUE(*verify_identity(d.app, *id)) << "trailing line end is trimmed";
  // Only surrounding whitespace is forgiven; the case of the hex digits is not folded.
  std::string upper = content;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(d.at(kVerifierFile), upper);
  EXPECT_FALSE(*verify_identity(d.app, *id)) << "compared byte for byte";
  std::array<std::uint8_t, 32> other = kSeed;
  other[0] ^= 1U;
  // Puts the lower-case verifier back, so that the mismatch below comes from the other key and not
  // from the upper-case file written above.
  ASSERT_TRUE(save_credentials(d.app, "u", *id).ok());
  EXPECT_FALSE(*verify_identity(d.app, *Identity::from_secret_bytes(other)));
}

// A pending pair is a save that was stopped after its commit point: the
// readers take it over the two files, and the next save finishes it first.
TEST(Storage, PendingCredentialsWinUntilFinished) {
  Dir d;
  const auto old_id = Identity::from_secret_bytes(kSeed);
  std::array<std::uint8_t, 32> other = kSeed;
  other[0] ^= 1U;
  const auto new_id = Identity::from_secret_bytes(other);
  // Fills the two plain files with the old pair, which is what the readers fall back to whenever
  // the pending file is rejected.
  ASSERT_TRUE(save_credentials(d.app, "old", *old_id).ok());

  struct Case {
    const char* name;
    std::string pending;
    const char* username;  // what load_username gives
    bool new_verifies;     // whether the new identity verifies (else the old one)
  };
  const std::string new_verifier = verifier(new_id->ed25519_public);
  // A pending file counts only when byte 64 is a line feed and the 64 bytes before it are
  // lower-case hex. Dropping one digit moves the line feed to index 63 and leaves 'n' at 64, so
  // that file is ignored. The blank username is still a valid pair of 65 bytes: it yields no
  // username at all instead of falling back to "old".
  const Case cases[] = {
      {"a pair", new_verifier + "\n new \n", "new", true},
      {"blank username", new_verifier + "\n", nullptr, true},
      {"no line feed", new_verifier + "new", "old", false},
      {"short verifier", new_verifier.substr(1) + "\nnew", "old", false},
      {"upper-case verifier", std::string(64, 'A') + "\nnew", "old", false},
      {"empty", "", "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(d.at(kPendingCredentialsFile), c.pending);
    EXPECT_EQ(load_username(d.app).value_or("(none)"), c.username != nullptr ? c.username : "(none)");
    // Exactly one of the two identities may verify. Checked together with the username, this shows
    // that both readers chose the same source.
    EXPECT_EQ(*verify_identity(d.app, *new_id), c.new_verifies);
    EXPECT_EQ(*verify_identity(d.app, *old_id), !c.new_verifies);
  }

  // The next save finishes the pending pair before it commits its own.
  struct Log : files::EnvWrapper {
    Log() : EnvWrapper(files::Env::default_env()) {}
    std::vector<std::string> renames;
    // Notes just the target's file name and passes the rename on, so the saves really happen while
    // their order is recorded.
    std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
      renames.push_back(to.filename().string());
      return target()->rename_file(from, to);
    }
  } log;
  // The App keeps a plain pointer, so `log` has to outlive each save made through `d.app`.
  d.app.env = &log;
  write(d.at(kPendingCredentialsFile), new_verifier + "\nnew");
  ASSERT_TRUE(save_credentials(d.app, "third", *old_id).ok());
  // The first two renames finish the planted "new" pair, the third commits "third" as pending, and
  // the last two copy it out. Dropping the pending file is a removal, not a rename, so it leaves
  // no entry.
  EXPECT_EQ(log.renames, (std::vector<std::string>{kUsernameFile, kVerifierFile, kPendingCredentialsFile, kUsernameFile,
                                                   kVerifierFile}));
  EXPECT_EQ(read(d.at(kUsernameFile)), "third");
  EXPECT_TRUE(*verify_identity(d.app, *old_id));
  EXPECT_FALSE(std::filesystem::exists(d.at(kPendingCredentialsFile)));
}

TEST(Storage, DisplayNameIsUntrimmed) {
  Dir d;
  EXPECT_FALSE(load_display_name(d.app).has_value());
  ASSERT_TRUE(save_display_name(d.app, "  Ann \n").ok());
  EXPECT_EQ(*load_display_name(d.app), "  Ann \n");
  // An empty name is stored as an empty file and comes back as an empty string, not as nullopt; a
  // blank username, by contrast, counts as none.
  ASSERT_TRUE(save_display_name(d.app, "").ok());
  EXPECT_EQ(*load_display_name(d.app), "");
}

TEST(Storage, SavesCreateTheDataDirectoryOrReportTheIoError) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so the save has to create both levels.
  const auto nested = tmp.path() / "a" / "b";
  const App app = testing::make_app({{"TARNWICK_DATA_DIR", nested.string()}});
  ASSERT_TRUE(save_display_name(app, "x").ok());
  EXPECT_EQ(read(nested / kDisplayNameFile), "x");

  // A regular file stands where a parent directory is needed, so creating the data directory fails
  // before anything is written, and the message arrives without a prefix.
  write(tmp.path() / "file", "x");
  const App blocked = testing::make_app({{"TARNWICK_DATA_DIR", (tmp.path() / "file" / "sub").string()}});
  for (auto result :
       {save_credentials(blocked, "u", *Identity::from_secret_bytes(kSeed)), save_display_name(blocked, "d")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory");
  }
}

TEST(Storage, PresenceAndClearing) {
  Dir d;
  EXPECT_FALSE(encrypted_identity_exists(d.app));
  EXPECT_FALSE(plaintext_identity_exists(d.app));
  // Presence is judged by `stat` alone, so empty files are enough here.
  write(d.at(kEncryptedKeyFile), "");
  write(d.at(kPlaintextKeyFile), "");
  EXPECT_TRUE(encrypted_identity_exists(d.app)) << "any size counts";
  EXPECT_TRUE(plaintext_identity_exists(d.app));
  for (const char* name : {kUsernameFile, kVerifierFile, kDisplayNameFile, kPendingCredentialsFile}) {
    write(d.at(name), "x");
  }
  // Clearing works from a fixed list of names and does not empty the directory, so a neighbouring
  // file must survive.
  write(d.at("tarnwick.db"), "keep");
  clear_all_identity_files(d.app);
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlaintextKeyFile, kDisplayNameFile,
                           kPendingCredentialsFile}) {
    EXPECT_FALSE(std::filesystem::exists(d.at(name))) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(d.at("tarnwick.db")));
  clear_all_identity_files(d.app);  // nothing there: silently fine
  remove_encrypted_identity(d.app);
}

TEST(Storage, LegacyMigration) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no identity.key
    const char* error;                   // nullptr: succeeds
  };
  const std::string good(kSeed.begin(), kSeed.end());
  // The length must be exactly 32: one byte less, one more, or none at all is refused before
  // anything is encrypted.
  const Case cases[] = {
      {"missing", std::nullopt, "failed to read old key: No such file or directory"},
      {"31 bytes", good.substr(0, 31), "old key file has invalid length"},
      {"33 bytes", good + "x", "old key file has invalid length"},
      {"empty", std::string(), "old key file has invalid length"},
      {"32 bytes", good, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so no key file from the previous case can affect the
    // existence checks.
    Dir d;
    if (c.content) write(d.at(kPlaintextKeyFile), *c.content);
    auto migrated = migrate_plaintext_identity(d.app, "pw");
    if (c.error != nullptr) {
      ASSERT_FALSE(migrated.ok());
      EXPECT_EQ(migrated.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(d.at(kEncryptedKeyFile)));
      // A refused key file stays on disk; only the "missing" case has none to keep.
      EXPECT_EQ(std::filesystem::exists(d.at(kPlaintextKeyFile)), c.content.has_value());
      continue;
    }
    ASSERT_TRUE(migrated.ok()) << migrated.error();
    EXPECT_EQ((*migrated)->public_key_hex(), Identity::from_secret_bytes(kSeed)->public_key_hex());
    EXPECT_FALSE(std::filesystem::exists(d.at(kPlaintextKeyFile)));
    EXPECT_EQ(std::filesystem::file_size(d.at(kEncryptedKeyFile)), 76U);
    // The plaintext file is gone by now, so this load proves that the encrypted file alone gives
    // the identity back.
    auto loaded = load_identity_encrypted(d.app, "pw");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->public_key_hex(), (*migrated)->public_key_hex());
    EXPECT_EQ(load_identity_encrypted(d.app, "nope").error(), "wrong password or corrupted key file");
  }
}

TEST(Storage, LoadEncrypted) {
  Dir d;
  EXPECT_EQ(load_identity_encrypted(d.app, "pw").error(), "failed to read key file: No such file or directory");
  auto blob = *credential::encrypt_key(kSeed, "pw");
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  const std::string full(blob.begin(), blob.end());
  // 27 and 28 bytes straddle the length check: 28 is just long enough to pass it and then fails in
  // decryption, with the same error as a wrong password.
  const Case cases[] = {
      {"27 bytes", full.substr(0, 27), "encrypted key blob too short"},
      {"28 bytes", full.substr(0, 28), "wrong password or corrupted key file"},
      {"76 bytes", full, nullptr},
  };
  for (const Case& c : cases) {
    write(d.at(kEncryptedKeyFile), c.content);
    auto loaded = load_identity_encrypted(d.app, "pw");
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ((*loaded)->public_key_hex(), Identity::from_secret_bytes(kSeed)->public_key_hex());
    } else {
      EXPECT_EQ(loaded.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::identity::storage
