/*
 * Moves a store from the schema version it records to a requested one by running the missing steps
 * in table order. Each step's SQL, its new version number and the commit go together, so the
 * recorded version matches the tables even after a failure. Step 17 takes its own path, because
 * `messages` may already be registered for replication by then. Registration itself is separate
 * from the ladder: it needs the `messages` table to exist, so it comes after the steps, and it
 * leaves a marker row that step 17 reads.
 */
#include "db/migrations.h"

#include <string>

namespace tarnwick::db::migrations {
namespace {

// One rung of the ladder. `sql` is null for step 17, which is dispatched by its number before the
// pointer is used. Other steps must end their SQL with a semicolon, since more statements are
// appended to it.
struct Step {
  int version;
  const char* sql;
};

// The schema's history. Steps 2 and 6 were never shipped. Step 17 is not in
// this table: it must be wrapped for the replication extension.
constexpr Step kSteps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS messages ("
     " id TEXT NOT NULL PRIMARY KEY,"
     " sender_peer_id TEXT NOT NULL DEFAULT '',"
     " sender_name TEXT NOT NULL DEFAULT '',"
     " recipient_peer_id TEXT NOT NULL DEFAULT '',"
     " body TEXT NOT NULL DEFAULT '',"
     " timestamp INTEGER NOT NULL DEFAULT 0);"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"},
    {3, "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;"},
    {4,
     "CREATE TABLE IF NOT EXISTS known_keys ("
     " peer_id TEXT PRIMARY KEY,"
     " x25519_public TEXT NOT NULL,"
     " first_seen INTEGER NOT NULL,"
     " last_seen INTEGER NOT NULL);"},
    {5, "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';"},
    // Rebuilds `messages` with defaults on every column, which the
    // replication extension needs. The copy is positional on purpose: it
    // fails loudly on a table that does not have the expected shape.
    {7,
     "CREATE TABLE IF NOT EXISTS messages_new ("
     " id TEXT NOT NULL PRIMARY KEY,"
     " sender_peer_id TEXT NOT NULL DEFAULT '',"
     " sender_name TEXT NOT NULL DEFAULT '',"
     " recipient_peer_id TEXT NOT NULL DEFAULT '',"
     " body TEXT NOT NULL DEFAULT '',"
     " timestamp INTEGER NOT NULL DEFAULT 0,"
     " encrypted INTEGER NOT NULL DEFAULT 0,"
     " message_type TEXT NOT NULL DEFAULT 'text');"
     "INSERT OR IGNORE INTO messages_new SELECT * FROM messages;"
     "DROP TABLE messages;"
     "ALTER TABLE messages_new RENAME TO messages;"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"},
    {8, "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';"},
    {9, "CREATE TABLE IF NOT EXISTS deleted_messages (id TEXT NOT NULL PRIMARY KEY);"},
    {10,
     "CREATE TABLE IF NOT EXISTS groups ("
     " id TEXT NOT NULL PRIMARY KEY,"
     " name TEXT NOT NULL DEFAULT '',"
     " created_at INTEGER NOT NULL DEFAULT 0);"
     "CREATE TABLE IF NOT EXISTS group_members ("
     " group_id TEXT NOT NULL DEFAULT '',"
     " peer_id TEXT NOT NULL DEFAULT '',"
     " PRIMARY KEY (group_id, peer_id));"},
    {11,
     "CREATE TABLE IF NOT EXISTS group_keys ("
     " group_id TEXT NOT NULL PRIMARY KEY,"
     " symmetric_key TEXT NOT NULL DEFAULT '');"},
    {12,
     "CREATE TABLE IF NOT EXISTS message_reactions ("
     " message_id TEXT NOT NULL DEFAULT '',"
     " peer_id TEXT NOT NULL DEFAULT '',"
     " emoji TEXT NOT NULL DEFAULT '',"
     " PRIMARY KEY (message_id, peer_id, emoji));"
     "ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0;"},
    {13,
     "CREATE TABLE IF NOT EXISTS contacts ("
     " peer_id TEXT NOT NULL PRIMARY KEY,"
     " display_name TEXT NOT NULL DEFAULT '',"
     " added_at INTEGER NOT NULL DEFAULT 0);"},
    {14,
     "CREATE TABLE IF NOT EXISTS cr_sync_state ("
     " peer_id TEXT NOT NULL PRIMARY KEY,"
     " site_id TEXT NOT NULL DEFAULT '',"
     " last_seen_version INTEGER NOT NULL DEFAULT 0);"},
    {15,
     "ALTER TABLE contacts ADD COLUMN status TEXT NOT NULL DEFAULT 'accepted';"
     "ALTER TABLE contacts ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';"},
    {16,
     "ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;"
     "UPDATE deleted_messages SET deleted_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE deleted_at = 0;"},
    {17, nullptr},
    {18, "ALTER TABLE groups ADD COLUMN creator_peer_id TEXT NOT NULL DEFAULT '';"},
    {19, "ALTER TABLE known_keys ADD COLUMN display_name TEXT NOT NULL DEFAULT '';"},
    // The creator's signature over the group's state, and the key generation
    // it names: members pass it on, and only a newer signed state changes the
    // members. Groups from before keep generation 0 and no signature.
    {20,
     "ALTER TABLE groups ADD COLUMN state_generation INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE groups ADD COLUMN state_signature TEXT NOT NULL DEFAULT '';"},
    // Offline delivery: this identity's rotating mailbox keys (private keys
    // sealed at rest, each row deleted once no envelope can need it), the
    // envelopes already handled, its own mailbox, the deposit tokens it gave
    // its peers, the peers' mailboxes, and the frames waiting for a deposit.
    {21,
     "CREATE TABLE IF NOT EXISTS mailbox_keys ("
     " key_id TEXT NOT NULL PRIMARY KEY,"
     " public_key TEXT NOT NULL,"
     " secret TEXT NOT NULL,"
     " valid_from INTEGER NOT NULL,"
     " valid_until INTEGER NOT NULL,"
     " signature TEXT NOT NULL);"
     "CREATE TABLE IF NOT EXISTS mailbox_opened ("
     " envelope_id TEXT NOT NULL PRIMARY KEY,"
     " forget_at INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS mailbox_self ("
     " id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),"
     " relay TEXT NOT NULL DEFAULT '',"
     " mailbox_id TEXT NOT NULL,"
     " owner_public TEXT NOT NULL,"
     " owner_secret TEXT NOT NULL,"
     " previous_relay TEXT NOT NULL DEFAULT '',"
     " previous_id TEXT NOT NULL DEFAULT '');"
     "CREATE TABLE IF NOT EXISTS mailbox_tokens ("
     " peer_id TEXT NOT NULL PRIMARY KEY,"
     " token TEXT NOT NULL,"
     " created_at INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS mailbox_peers ("
     " peer_id TEXT NOT NULL PRIMARY KEY,"
     " info TEXT NOT NULL,"
     " signature TEXT NOT NULL,"
     " updated_at INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS mailbox_outbox ("
     " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
     " id TEXT NOT NULL UNIQUE,"
     " peer_id TEXT NOT NULL,"
     " frame TEXT NOT NULL,"
     " created_at INTEGER NOT NULL,"
     " attempts INTEGER NOT NULL DEFAULT 0,"
     " last_error TEXT NOT NULL DEFAULT '');"},
    // Texts written to a peer whose key is not known yet, sealed at rest.
    {22,
     "CREATE TABLE IF NOT EXISTS pending_texts ("
     " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
     " id TEXT NOT NULL UNIQUE,"
     " target TEXT NOT NULL,"
     " body TEXT NOT NULL,"
     " size INTEGER NOT NULL);"
     "CREATE INDEX IF NOT EXISTS pending_texts_target ON pending_texts (target);"},
};

// The column default and the update differ on purpose: rows already stored count as delivered (1),
// while rows inserted later without a value start at 0.
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;"
    "UPDATE messages SET delivered = 1;";

std::string set_version(int version) { return "PRAGMA user_version = " + std::to_string(version) + ";"; }

Error step_error(int version, const std::string& detail) {
  return err("migration v" + std::to_string(version) + " failed: " + detail);
}

// A failed batch can leave its transaction open, which would make the next BEGIN fail. SQLite also
// rolls back by itself on some errors; autocommit is then on again and a ROLLBACK would only be
// another error. The result is dropped so that the caller reports the first failure.
void abandon(Connection& db) {
  if (sqlite3_get_autocommit(db.get()) == 0) (void)db.exec("ROLLBACK;");
}

// Whether `messages` was registered with the extension in some earlier run.
bool messages_registered(Connection& db) {
  // A store that never went through `run_crr` has no `_crr_meta` table, so the prepare fails and
  // the answer is no.
  auto stmt = db.prepare("SELECT enabled FROM _crr_meta WHERE table_name = 'messages'");
  if (!stmt) return false;
  auto row = stmt->step();
  return row.ok() && *row && stmt->column_int64(0) != 0;
}

// Adds `delivered` in one transaction. On a registered table the change has to sit between the
// extension's begin and commit alter calls; otherwise a plain ALTER TABLE is enough, and the
// extension need not be loaded. The later steps leave `messages` alone, but a new step that alters
// it would need the same wrapping.
Status run_step_17(Connection& db) {
  const bool registered = messages_registered(db);
  if (auto s = db.exec("BEGIN;"); !s) return step_error(17, s.error());
  if (registered) {
    // Fails when the store was registered earlier but the extension is not loaded on this
    // connection, since the SQL function is then unknown. The store stays at its previous version.
    if (auto s = db.exec("SELECT crsql_begin_alter('messages');"); !s) {
      abandon(db);
      return wrap("migration v17 crsql_begin_alter failed: ", s);
    }
  }
  if (auto s = db.exec(kAddDelivered); !s) {
    abandon(db);
    return step_error(17, s.error());
  }
  // Must follow the column change and come before COMMIT, so that the extension's own updates are
  // kept or rolled back with the column.
  if (registered) {
    if (auto s = db.exec("SELECT crsql_commit_alter('messages');"); !s) {
      abandon(db);
      return wrap("migration v17 crsql_commit_alter failed: ", s);
    }
  }
  // The version is raised inside the transaction, so no store can show 17 without the column.
  if (auto s = db.exec(set_version(17) + "COMMIT;"); !s) {
    abandon(db);
    return step_error(17, s.error());
  }
  return ok_status();
}

Status run_step(Connection& db, const Step& step) {
  if (step.version == 17) return run_step_17(db);
  const std::string batch = std::string("BEGIN;") + step.sql + set_version(step.version) + "COMMIT;";
  if (auto s = db.exec(batch); !s) {
    abandon(db);
    return step_error(step.version, s.error());
  }
  return ok_status();
}

}  // namespace

Result<int> user_version(Connection& db) {
  auto stmt = db.prepare("PRAGMA user_version;");
  if (!stmt) return wrap("failed to read user_version: ", stmt);
  auto row = stmt->step();
  if (!row) return wrap("failed to read user_version: ", row);
  // A database in which the version was never set reads as 0, so a new store starts at step 1.
  return static_cast<int>(stmt->column_int64(0));
}

// Runs the steps above the stored version, up to and including `last_step`. The loop follows table
// order, so the table must stay sorted by version. With a stored version of 5 and a `last_step` of
// 8, steps 7 and 8 run; with a `last_step` of 6 nothing runs and the version stays 5.
Status run_until(Connection& db, int last_step) {
  auto current = user_version(db);
  if (!current) return std::move(current).take_error();
  const int from = *current;
  // Without this check a negative version would lie below every step and the whole ladder would
  // run. A version above the table needs no check, because the loop then skips each step.
  if (from < 0) return ok_status();
  for (const Step& step : kSteps) {
    if (step.version <= from || step.version > last_step) continue;
    // Steps build on the tables left by earlier ones, so the first failure ends the run. Completed
    // steps stay committed, and the next run resumes after them.
    TW_TRY(run_step(db, step));
  }
  return ok_status();
}

// A step added to the table also needs `kSchemaVersion` raised, or this call stops before it.
Status run(Connection& db) { return run_until(db, kSchemaVersion); }

Status run_crr(Connection& db) {
  if (auto s = db.exec("CREATE TABLE IF NOT EXISTS _crr_meta ("
                       " table_name TEXT PRIMARY KEY,"
                       " enabled INTEGER NOT NULL DEFAULT 0);");
      !s) {
    return wrap("crr meta table creation failed: ", s);
  }
  // The marker row makes a repeated call end here, before the extension is asked to register the
  // table again.
  if (messages_registered(db)) return ok_status();
  if (auto s = db.exec("SELECT crsql_as_crr('messages');"); !s) {
    return wrap("crsql_as_crr('messages') failed: ", s);
  }
  // Written only after registration succeeded, so a failed registration leaves no row and is tried
  // again on the next call.
  if (auto s = db.exec("INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES ('messages', 1);"); !s) {
    return wrap("crr meta update failed: ", s);
  }
  return ok_status();
}

}  // namespace tarnwick::db::migrations
