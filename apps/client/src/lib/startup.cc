#include "lib/startup.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/migrations.h"
#include "files/env.h"
#include "identity/storage.h"

namespace tarnwick {

namespace {

constexpr const char* kStoreFile = "tarnwick.db";

// Everything in the data directory that holds secrets or private data: the
// identity files and the store with its journals.
constexpr const char* kPrivateFiles[] = {
    identity::storage::kUsernameFile,
    identity::storage::kVerifierFile,
    identity::storage::kDisplayNameFile,
    identity::storage::kEncryptedKeyFile,
    identity::storage::kPlaintextKeyFile,
    "tarnwick.db",
    "tarnwick.db-wal",
    "tarnwick.db-shm",
    "tarnwick.db-journal",
};

// Creates the store file readable by its owner only, before SQLite opens
// it: SQLite gives its journals the mode of the database file.
Status create_private_store(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::kPrivateFileMode);
  if (fd < 0) return err(std::string("failed to open database: ") + std::strerror(errno));
  ::close(fd);
  return ok_status();
}

// Whether `name` is the temporary file of an interrupted atomic write of one
// of the identity files: "<stem>.tmp" or "<stem>.tmp.<n>" (see
// files::write_file_atomically).
bool is_interrupted_identity_write(const std::string& name) {
  static constexpr const char* kWrittenAtomically[] = {
      identity::storage::kUsernameFile,     identity::storage::kVerifierFile,
      identity::storage::kDisplayNameFile,  identity::storage::kEncryptedKeyFile,
      identity::storage::kPlaintextKeyFile, identity::storage::kPendingCredentialsFile,
  };
  for (const char* file : kWrittenAtomically) {
    const std::string prefix = std::filesystem::path(file).stem().string() + ".tmp";
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.empty()) return true;
    if (rest.size() >= 2 && rest.front() == '.' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A crash between creating and renaming a temporary file leaves it behind
// (private, but holding a copy of what was being written). Only the program
// that holds the data directory's lock may call this.
void remove_interrupted_writes(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !is_interrupted_identity_write(name)) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

Status protect_data_dir(const App& app) {
  const std::filesystem::path dir = data_dir(app);
  if (auto ec = files::make_private_dir(dir)) return err("failed to create data dir: " + ec.message());
  for (const char* name : kPrivateFiles) {
    if (auto ec = files::make_private_file(dir / name)) {
      return err("failed to protect " + (dir / name).string() + ": " + ec.message());
    }
  }
  return ok_status();
}

Result<std::unique_ptr<db::Database>> set_up_store(const App& app, std::ostream& diag) {
  TW_TRY(protect_data_dir(app));
  const std::filesystem::path dir = data_dir(app);
  remove_interrupted_writes(dir);
  const auto extension = resolve_extension_path(app);

  TW_TRY(create_private_store(dir / kStoreFile));
  auto opened = db::Connection::open((dir / kStoreFile).string());
  if (!opened) return wrap("failed to open database: ", opened);
  db::Connection conn = std::move(opened).value();

  if (auto s = conn.exec("PRAGMA journal_mode = WAL;"); !s) return wrap("failed to set WAL mode: ", s);
  // With the write-ahead log a commit need not wait for the disk: the store
  // stays consistent whatever stops the program or the machine, and a killed
  // program loses nothing. Only a power loss can take back the last commits,
  // which the peers hold too (history sync brings them back). Waiting for
  // the disk on every commit halved the rate at which messages are stored.
  if (auto s = conn.exec("PRAGMA synchronous = NORMAL;"); !s) return wrap("failed to set the sync mode: ", s);
  if (auto s = conn.exec("PRAGMA foreign_keys = ON;"); !s) return wrap("failed to enable foreign keys: ", s);

  if (extension) {
    // Allow extension loading through the C API only; SQL's
    // load_extension() stays off.
    sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* message = nullptr;
    const int rc = sqlite3_load_extension(conn.get(), extension->c_str(), nullptr, &message);
    sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = message != nullptr ? message : conn.last_error();
      sqlite3_free(message);
      return err("failed to load cr-sqlite extension: " + text);
    }
  }

  TW_TRY(db::migrations::run(conn));

  if (!extension) {
    diag << "[db] cr-sqlite extension not found, running without CRDT sync\n" << std::flush;
  } else {
    TW_TRY(db::migrations::run_crr(conn));
    diag << "[db] cr-sqlite extension loaded, CRR enabled\n" << std::flush;
  }
  return std::make_unique<db::Database>(std::move(conn));
}

void finalize_on_exit(db::Database* store, std::ostream& errors) {
  if (store == nullptr) return;
  if (auto s = store->finalize_crr(); !s) {
    errors << "[db] crsql_finalize error on exit: " << s.error() << "\n" << std::flush;
  }
}

}  // namespace tarnwick
