/*
 * Takes the store mutex for callers, and runs the replication extension's shutdown statement under
 * that same lock.
 */
#include "db/database.h"

namespace tarnwick::db {

Result<Database::Lock> Database::lock() {
  auto held = connection_.lock();
  if (!held) return wrap("database lock failed: ", held);
  return held;
}

Status Database::finalize_crr() {
  auto held = lock();
  if (!held) return std::move(held).take_error();
  return (*held)->exec("SELECT crsql_finalize();");
}

}  // namespace tarnwick::db
