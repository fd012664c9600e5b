// The store schema: a numbered ladder of migrations kept in `user_version`,
// and the replication set-up that registers `messages` with cr-sqlite.
#pragma once

#include "db/sqlite.h"
#include "util/result.h"

namespace tarnwick::db::migrations {

inline constexpr int kSchemaVersion = 22;

// Brings the store to `kSchemaVersion`. Each step is one transaction; on
// failure the ladder stops with "migration vN failed: " and SQLite's error,
// the failed step rolled back and `user_version` left at the last completed
// step. A store at a higher (or negative) version is left untouched.
Status run(Connection& db);

// Like `run`, but stops after step `last_step`. For migration tests.
Status run_until(Connection& db, int last_step);

// Registers `messages` with the replication extension once, recording it in
// `_crr_meta`. Requires the extension to be loaded on `db`.
Status run_crr(Connection& db);

// Reads `user_version`.
Result<int> user_version(Connection& db);

}  // namespace tarnwick::db::migrations
