// Thin RAII layer over the SQLite C API: a move-only connection and prepared
// statements. Errors come back as SQLite's own message text, for callers to
// put behind their fixed prefix.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwick::db {

class Statement;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating if missing) a read-write connection with URI names
  // allowed and SQLite's own mutex off: the caller serialises all use.
  // On error returns SQLite's message and holds no handle.
  static Result<Connection> open(const std::string& path);

  // Runs one or more statements; returns SQLite's message on error.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // The most recent error message of this connection.
  std::string last_error() const;
  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  void bind_text(int index, std::string_view value);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_blob(int index, const std::vector<std::uint8_t>& value);
  void bind_null(int index);

  // Advances the statement: true when a row is available, false when done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();
  void reset();

  int column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  // The text in place, valid until the statement steps, resets or converts
  // the column to another type.
  std::string_view column_text_view(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  int column_count() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace tarnwick::db
