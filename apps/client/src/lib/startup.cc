#include "lib/startup.h"

#include <filesystem>
#include <system_error>

#include "db/migrations.h"

namespace tarnwick {

Result<std::unique_ptr<db::Database>> set_up_store(const App& app, std::ostream& diag) {
  const std::filesystem::path dir = data_dir(app);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err("failed to create data dir: " + ec.message());
  }

  const auto extension = resolve_extension_path(app);

  auto opened = db::Connection::open((dir / "tarnwick.db").string());
  if (!opened) return err("failed to open database: " + opened.error());
  db::Connection conn = std::move(opened).value();

  if (auto s = conn.exec("PRAGMA journal_mode = WAL;"); !s) return err("failed to set WAL mode: " + s.error());
  if (auto s = conn.exec("PRAGMA foreign_keys = ON;"); !s) return err("failed to enable foreign keys: " + s.error());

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
