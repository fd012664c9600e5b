// What every store command shares: the lock around the whole body, running
// one statement behind a fixed error prefix, reading typed rows, the store's
// clock, and checking the fields of a record argument.
//
// Store commands never open a transaction: each statement commits on its
// own, so when a later statement fails the earlier ones stay applied.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/database.h"
#include "db/sqlite.h"
#include "lib/commands.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::db::support {

inline constexpr std::string_view kPrepareFailed = "prepare failed: ";
inline constexpr std::string_view kQueryFailed = "query failed: ";
inline constexpr std::string_view kRowReadFailed = "row read failed: ";

// A failed step of a store command: `prefix` and the underlying text. A
// SQLite failure keeps the code it came with (the file system's `kIo`);
// anything else counts as the store's.
inline Error fail(std::string_view prefix, const std::string& message) {
  return err(ErrorCode::kStore, std::string(prefix) + message);
}
template <typename R>
requires requires(const R& r) { r.code(); }
Error fail(std::string_view prefix, const R& failed) {
  const ErrorCode code = failed.code() == ErrorCode::kFailed ? ErrorCode::kStore : failed.code();
  return err(code, std::string(prefix) + failed.error());
}

// Seconds since the Unix epoch by the application's clock (`App::clock`);
// 0 when the clock reads before the epoch.
std::int64_t now_seconds(const bridge::Context& ctx);

// Runs `body` with the store locked for its whole duration. A poisoned store
// gives "database lock failed: " and the lock error; `body` does not run.
// `R` is what `body` answers: a result, or a Status for a writer.
template <typename R = Result<Json>, typename Body>
R with_store(bridge::Context& ctx, Body&& body) {
  auto held = ctx.db->lock();
  if (!held) return std::move(held).take_error();
  return std::forward<Body>(body)(**held);
}

// Parameter binding by C++ type: text, any integer (bool as 0 or 1) and NULL.
struct Null {};
inline void bind_one(Statement& stmt, int index, std::string_view value) { stmt.bind_text(index, value); }
template <std::integral I>
void bind_one(Statement& stmt, int index, I value) {
  stmt.bind_int64(index, static_cast<std::int64_t>(value));
}
inline void bind_one(Statement& stmt, int index, Null) { stmt.bind_null(index); }

template <typename... P>
void bind_all(Statement& stmt, const P&... params) {
  int index = 0;
  (bind_one(stmt, ++index, params), ...);
}

// Prepares `sql`, binds `params` as ?1, ?2, ... and runs it to completion.
// Returns the number of rows it changed; on any failure returns `prefix`
// followed by SQLite's message.
template <typename... P>
Result<std::int64_t> execute(Connection& conn, std::string_view prefix, std::string_view sql, const P&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(prefix, stmt);
  bind_all(*stmt, params...);
  if (auto done = stmt->run(); !done) return fail(prefix, done);
  return static_cast<std::int64_t>(sqlite3_changes64(conn.get()));
}

// Reads the columns of the current row with strict types: a column whose
// stored type is not the expected one records the first mismatch, which
// `status()` then reports. NULL is never accepted.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string text(int index);
  // The text in place, valid until the statement moves on.
  std::string_view text_view(int index);
  std::int64_t int64(int index);
  // An integer column read as 32 bits (the low 32 bits, as SQLite's
  // sqlite3_column_int gives them).
  std::int32_t int32(int index);
  // A 32-bit integer column as a flag: true when not 0.
  bool flag(int index) { return int32(index) != 0; }

  Status status() const { return error_.empty() ? ok_status() : Status(err(error_)); }

 private:
  bool expect(int index, int type);
  const Statement& stmt_;
  std::string error_;
};

// Steps a prepared, bound statement to its end and builds one list element
// per row with `read(RowReader&)`. Errors: "query failed: " (a failing step)
// or "row read failed: " (a column of an unexpected type), each followed by
// the underlying message.
template <typename Read>
Result<Json> collect_rows(Statement& stmt, Read&& read) {
  Json list = Json::array();
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(kQueryFailed, row);
    if (!*row) return list;
    RowReader reader(stmt);
    Json item = read(reader);
    if (auto s = reader.status(); !s) return fail(kRowReadFailed, s);
    list.push_back(std::move(item));
  }
}

// The same steps, writing the list's JSON text to `out` as the rows come:
// one element per row by `write(RowReader&, std::string&)`. Errors as
// `collect_rows`; `out` then holds a partial text.
template <typename Write>
Status write_rows(Statement& stmt, std::string& out, Write&& write) {
  out += '[';
  for (bool first = true;; first = false) {
    auto row = stmt.step();
    if (!row) return fail(kQueryFailed, row);
    if (!*row) break;
    if (!first) out += ',';
    RowReader reader(stmt);
    write(reader, out);
    if (auto s = reader.status(); !s) return fail(kRowReadFailed, s);
  }
  out += ']';
  return ok_status();
}

// Runs a query with `params` bound as ?1, ?2, ... and writes its rows as
// `write_rows` does; a statement that does not prepare gives
// "prepare failed: " and SQLite's message.
template <typename Write, typename... P>
Status write_query(Connection& conn, std::string& out, std::string_view sql, Write&& write, const P&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(kPrepareFailed, stmt);
  bind_all(*stmt, params...);
  return write_rows(*stmt, out, std::forward<Write>(write));
}

// Runs a query with `params` bound as ?1, ?2, ... and collects its rows as
// `collect_rows` does; a statement that does not prepare gives
// "prepare failed: " and SQLite's message.
template <typename Read, typename... P>
Result<Json> query_list(Connection& conn, std::string_view sql, Read&& read, const P&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(kPrepareFailed, stmt);
  bind_all(*stmt, params...);
  return collect_rows(*stmt, std::forward<Read>(read));
}

// Prepares `sql` once and runs it for each of `items`, bound as ?1, ?2, ...
// by `params_of(item)` (a tuple). Answers null. Errors: `prepare_prefix` or
// `run_prefix` followed by SQLite's message; the items before a failing one
// stay applied.
template <typename Items, typename ParamsOf>
Result<Json> run_each(Connection& conn, std::string_view sql, std::string_view prepare_prefix,
                      std::string_view run_prefix, const Items& items, ParamsOf&& params_of) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(prepare_prefix, stmt);
  for (const auto& item : items) {
    stmt->reset();
    std::apply([&](const auto&... params) { bind_all(*stmt, params...); }, params_of(item));
    if (auto done = stmt->run(); !done) return fail(run_prefix, done);
  }
  return Json(nullptr);
}

// The answer of a command that only changes rows: null, or the error.
inline Result<Json> null_on(Result<std::int64_t> done) {
  if (!done) return std::move(done).take_error();
  return Json(nullptr);
}

// A whole command that runs one changing statement under the store lock
// (see `execute`) and answers null.
template <typename... P>
Result<Json> change(bridge::Context& ctx, std::string_view prefix, std::string_view sql, const P&... params) {
  return with_store(ctx, [&](Connection& conn) { return null_on(execute(conn, prefix, sql, params...)); });
}

// Checks the fields of a record argument before any statement runs. Errors
// name the command, the argument key and the field, in the manner of the
// bridge's own binding errors:
//   "command db_add_message: invalid value for key message: missing field id"
class RecordFields {
 public:
  // `where` prefixes field errors inside a list element ("item 3: ").
  RecordFields(const bridge::Args& args, std::string_view key, const Json& record, std::string where = {})
      : args_(args), key_(key), record_(record), where_(std::move(where)) {}

  // Required fields; absent (or null) is "missing field X", a wrong JSON
  // type is "field X: expected T".
  Result<std::string> text(std::string_view field) const;
  Result<std::int64_t> integer(std::string_view field) const;
  // Optional fields: absent or null gives nullopt.
  Result<std::optional<std::string>> opt_text(std::string_view field) const;
  Result<std::optional<bool>> opt_boolean(std::string_view field) const;

  // An error about `field` in the same wording.
  Error invalid(std::string_view field, const std::string& what) const;

 private:
  const Json* find(std::string_view field) const;
  Error error(const std::string& what) const;
  const bridge::Args& args_;
  std::string_view key_;
  const Json& record_;
  std::string where_;
};

}  // namespace tarnwick::db::support

// Assigns the value of a `Result` expression to `lhs`, or returns its error
// from the current function.
#ifndef TW_TRY_ASSIGN
#define TW_TRY_ASSIGN(lhs, expr) TW_TRY_ASSIGN_IMPL(TW_TRY_CONCAT(tw_result_, __LINE__), lhs, expr)
#define TW_TRY_ASSIGN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  lhs = std::move(tmp).value()
#define TW_TRY_CONCAT(a, b) TW_TRY_CONCAT_IMPL(a, b)
#define TW_TRY_CONCAT_IMPL(a, b) a##b
#endif
