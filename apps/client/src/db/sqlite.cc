/*
 * Puts SQLite's C handles behind two move-only owners and turns its result codes into errors with
 * a category and a message. A connection runs SQL text at once or prepares a statement, which is
 * then bound, stepped, read by column after a step that gave a row, and reset before it is bound
 * anew. A statement borrows the connection's handle for its error texts, so the connection should
 * outlive it.
 */
#include "db/sqlite.h"

#include <utility>

namespace tarnwick::db {
namespace {

// A failed SQLite call: the disk's own failures are the file system's, the
// rest the store's.
Error sqlite_error(int rc, std::string message) {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff gives 10, SQLITE_IOERR. Without the mask it would fall through to kStore.
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return err(ErrorCode::kIo, std::move(message));
    default:
      return err(ErrorCode::kStore, std::move(message));
  }
}

}  // namespace

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // On self-assignment the steps below would close the handle and then store it again, leaving a
  // closed handle to be used and closed twice.
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close puts off the real release while prepared statements are still open, where plain
  // sqlite3_close would refuse with SQLITE_BUSY.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and its message belongs to that
    // handle, so the text is copied before the close. Without a handle the code alone gives the
    // text.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return sqlite_error(rc, std::move(message));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Status Connection::exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  if (const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return sqlite_error(rc, std::move(error));
  }
  return ok_status();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminating zero. With a null tail pointer, just the
  // first statement in `sql` is compiled.
  if (const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
      rc != SQLITE_OK) {
    return sqlite_error(rc, last_error());
  }
  return Statement(handle_, stmt);
}

std::string Connection::last_error() const { return handle_ != nullptr ? sqlite3_errmsg(handle_) : "no connection"; }

// Ownership of `stmt_` moves and the source is left null, so that one destructor finalizes it;
// `db_` is borrowed and may stay in both.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLite binds a null data pointer as NULL, whatever the length; empty text
// and empty blobs must keep their type.
void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not live until
  // the step.
  sqlite3_bind_text64(stmt_, index, value.data() != nullptr ? value.data() : "", value.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
}
void Statement::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind_double(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Statement::bind_blob(int index, const std::vector<std::uint8_t>& value) {
  static constexpr std::uint8_t kNoBytes = 0;
  sqlite3_bind_blob64(stmt_, index, value.empty() ? &kNoBytes : value.data(), value.size(), SQLITE_TRANSIENT);
}
void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(rc, sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    // Two tests for three outcomes: an empty Result is an error, while a false value inside it
    // means the statement is done.
    if (!row) return std::move(row).take_error();
    if (!*row) return ok_status();
  }
}

void Statement::reset() {
  // The code returned here repeats the last step's failure, which `step` has already reported.
  // Resetting keeps the bindings, so they are cleared apart; a parameter not bound again then
  // reads as NULL, not as its former value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size, because fetching may convert the column to UTF-8 and the
  // size must be that of the converted text.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string_view Statement::column_text_view(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // A NULL column gives a view with a null data pointer; handed to `bind_text`, it is stored as
  // empty text, not as NULL.
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns null for a zero-length blob as well as for NULL, so both come out empty;
  // `column_type` tells them apart.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

}  // namespace tarnwick::db
