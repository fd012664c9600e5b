// The one store connection of the process, behind one mutex. Every store
// command and the exit step hold the lock for the whole of their work.
#pragma once

#include "db/sqlite.h"
#include "util/guarded.h"
#include "util/result.h"

namespace tarnwick::db {

class Database {
 public:
  using Lock = Guarded<Connection>::Lock;

  explicit Database(Connection connection) : connection_(std::move(connection)) {}

  // Takes the store lock. Fails with "database lock failed: " and the lock
  // error once an earlier holder failed by an exception (poisoned).
  Result<Lock> lock();

  // Shuts the replication extension down ("SELECT crsql_finalize();"),
  // whether or not it was loaded; without it this returns SQLite's error.
  Status finalize_crr();

 private:
  Guarded<Connection> connection_;
};

}  // namespace tarnwick::db
