// Start-up of the native core: data directory, store, migrations and the
// replication extension; and the exit step that shuts the extension down.
#pragma once

#include <memory>
#include <ostream>

#include "db/database.h"
#include "files/app.h"
#include "util/result.h"

namespace tarnwick {

// Creates the data directory readable by its owner only, and tightens an
// older install's: the folder to 0700, the identity files and the store to
// 0600. Errors: "failed to create data dir: ", "failed to protect <path>: ".
Status protect_data_dir(const App& app);

// Runs the set-up sequence (protect_data_dir first, then the removal of
// temporary files a crash left from writing the identity files; the caller
// holds the data directory's lock). Diagnostics ("[db] ..." lines) go to `diag`.
// On error returns the failing step's text (for example
// "failed to open database: ..."); nothing is left open.
Result<std::unique_ptr<db::Database>> set_up_store(const App& app, std::ostream& diag);

// The exit step: finalises the replication extension when a store exists.
// A failure is written to `errors` as "[db] crsql_finalize error on exit: ".
void finalize_on_exit(db::Database* store, std::ostream& errors);

}  // namespace tarnwick
