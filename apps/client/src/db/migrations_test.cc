/*
 * Tests the migration ladder and the replication set-up against real SQLite databases. The tests
 * bring a store to a chosen version, add rows or change its shape, migrate further, and then
 * compare the schema, the data and the recorded version. Some load the replication extension to
 * cover stores whose `messages` table is registered, and these finalise it before the connection
 * closes. Tests that need a store to outlive its connection use a file in a temporary directory.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnwick::db {
namespace {

using testing::load_extension;
using testing::open_db;
using testing::query_int;
using testing::query_text;

// The final schema, as `sqlite_master` holds it, minus the extension's own
// bookkeeping: what every path through the ladder must end at.
std::string schema(Connection& conn) {
  // Each entry becomes one line of type, name and the stored CREATE text, in a fixed order.
  // Comparing two such strings therefore catches differences in defaults and constraints as well
  // as in names.
  std::string out;
  auto stmt = conn.prepare(
      "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE '%crsql%' "
      "AND name NOT LIKE '_crr_meta' ORDER BY type, name");
  EXPECT_TRUE(stmt.ok());
  while (*stmt->step()) out += stmt->column_text(0) + " " + stmt->column_text(1) + ": " + stmt->column_text(2) + "\n";
  return out;
}

// Sorted by `cid`, the table's own column order, so the tests also pin positions. The positional
// INSERT fixtures depend on these.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  EXPECT_TRUE(stmt.ok());
  while (*stmt->step()) out.push_back(stmt->column_text(0));
  return out;
}

TEST(Migrations, NewStoreEndsAtFinalSchema) {
  auto conn = open_db();
  ASSERT_TRUE(migrations::run(conn).ok());
  EXPECT_EQ(*migrations::user_version(conn), 22);
  // `delivered` comes last because ALTER TABLE appends: steps 8, 12 and 17 add their columns after
  // the eight that step 7 rebuilt.
  EXPECT_EQ(columns(conn, "messages"),
            (std::vector<std::string>{"id", "sender_peer_id", "sender_name", "recipient_peer_id", "body", "timestamp",
                                      "encrypted", "message_type", "reply_to", "edited", "edited_at", "delivered"}));
  EXPECT_EQ(columns(conn, "deleted_messages"), (std::vector<std::string>{"id", "deleted_at"}));
  EXPECT_EQ(columns(conn, "known_keys"),
            (std::vector<std::string>{"peer_id", "x25519_public", "first_seen", "last_seen", "display_name"}));
  EXPECT_EQ(columns(conn, "groups"), (std::vector<std::string>{"id", "name", "created_at", "creator_peer_id",
                                                               "state_generation", "state_signature"}));
  EXPECT_EQ(columns(conn, "group_members"), (std::vector<std::string>{"group_id", "peer_id"}));
  EXPECT_EQ(columns(conn, "group_keys"), (std::vector<std::string>{"group_id", "symmetric_key"}));
  EXPECT_EQ(columns(conn, "message_reactions"), (std::vector<std::string>{"message_id", "peer_id", "emoji"}));
  EXPECT_EQ(columns(conn, "contacts"),
            (std::vector<std::string>{"peer_id", "display_name", "added_at", "status", "direction"}));
  EXPECT_EQ(columns(conn, "cr_sync_state"), (std::vector<std::string>{"peer_id", "site_id", "last_seen_version"}));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_conversation'"), 1);
  // The ladder alone leaves no replication marker; that table is created by `run_crr`.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = '_crr_meta'"), 0);
}

// Every starting version the ladder knows, with and without the extension,
// must end at the schema a new store gets.
TEST(Migrations, EveryStartingVersionReachesTheSameSchema) {
  // The expected schema comes from a fresh run rather than from a literal, so it follows the
  // ladder when steps are added.
  auto reference = open_db();
  ASSERT_TRUE(migrations::run(reference).ok());
  const std::string expected = schema(reference);

  for (bool with_extension : {false, true}) {
    for (int start : {0, 1, 2, 3, 5, 6, 7, 12, 16, 18, 19}) {
      SCOPED_TRACE("start " + std::to_string(start) + (with_extension ? " with extension" : ""));
      auto conn = open_db();
      if (with_extension) {
        load_extension(conn);
      }
      // Versions 2 and 6 were never shipped: such a store has the shape of 1 or 5.
      const int shape = start == 2 ? 1 : start == 6 ? 5 : start;
      // For start 0 this runs no step and leaves an empty database.
      ASSERT_TRUE(migrations::run_until(conn, shape).ok());
      // Only matters for the numbers without a step. For start 2 the store is built by step 1 and
      // then labelled 2, so the run below must go on with step 3 and must not repeat step 1. For
      // the other starts it writes the number already there.
      ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(start)).ok());
      auto status = migrations::run(conn);
      ASSERT_TRUE(status.ok()) << status.error();
      if (with_extension) {
        ASSERT_TRUE(migrations::run_crr(conn).ok());
      }
      EXPECT_EQ(*migrations::user_version(conn), 22);
      // Holds after registration too, because the schema query filters out the extension's tables
      // and the marker table.
      EXPECT_EQ(schema(conn), expected);
      // The extension holds statements until it is finalised; without this
      // the connection cannot close.
      if (with_extension) {
        EXPECT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
      }
    }
  }
}

// One row per step whose data changes: fixture rows written at version
// N-1, then the check after migrating to N.
struct StepCase {
  // `fixture` must fit the columns that exist just before `step`. `query` folds its result into
  // one text value, so that a single string comparison covers several columns.
  int step;
  const char* fixture;
  const char* query;
  const char* expected;
};

// Positional inserts grow with the table: `messages` takes six values before step 3, seven before
// step 5 and eleven before step 17. In the first case id 01A, body hi, timestamp 5 and the new
// `encrypted` 0 join to 01Ahi50. Where an empty default is expected, quote() shows it as two quote
// marks, which tells it apart from NULL. The last case counts the six mailbox tables, giving
// Team2/6.
const StepCase kStepCases[] = {
    {3,
     "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp)"
     " VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5)",
     "SELECT id || body || timestamp || encrypted FROM messages", "01Ahi50"},
    {5, "INSERT INTO messages VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5, 1)",
     "SELECT message_type || encrypted FROM messages", "text1"},
    {7, "INSERT INTO messages VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5, 1, 'file-offer')",
     "SELECT id || sender_peer_id || sender_name || recipient_peer_id || body || timestamp || encrypted || message_type"
     " FROM messages",
     "01Ap1Annp2hi51file-offer"},
    {8, "INSERT INTO messages VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5, 0, 'text')",
     "SELECT quote(reply_to) FROM messages", "''"},
    {12, "INSERT INTO messages VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5, 0, 'text', '')",
     "SELECT edited || '/' || edited_at FROM messages", "0/0"},
    {15, "INSERT INTO contacts VALUES ('p1', 'Ann', 7)", "SELECT status || '/' || direction FROM contacts",
     "accepted/outgoing"},
    {16, "INSERT INTO deleted_messages VALUES ('01A')",
     "SELECT deleted_at >= CAST(strftime('%s','now') AS INTEGER) - 60 FROM deleted_messages", "1"},
    {17, "INSERT INTO messages VALUES ('01A', 'p1', 'Ann', 'p2', 'hi', 5, 0, 'text', '', 0, 0)",
     "SELECT delivered FROM messages", "1"},
    {18, "INSERT INTO groups VALUES ('g1', 'Team', 9)", "SELECT quote(creator_peer_id) FROM groups", "''"},
    {19, "INSERT INTO known_keys VALUES ('p1', 'ab', 1, 2)", "SELECT quote(display_name) FROM known_keys", "''"},
    {20, "INSERT INTO groups VALUES ('g1', 'Team', 9, 'p1')",
     "SELECT name || creator_peer_id || '/' || state_generation || '/' || quote(state_signature) FROM groups",
     "Teamp1/0/''"},
    {21, "INSERT INTO groups VALUES ('g1', 'Team', 9, 'p1', 2, 'sig')",
     "SELECT name || state_generation || '/' || (SELECT count(*) FROM sqlite_master WHERE name LIKE 'mailbox_%')"
     " FROM groups",
     "Team2/6"},
};

TEST(Migrations, EachStepKeepsAndFillsExistingRows) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    auto conn = open_db();
    // Works for steps that follow a gap too: for step 7 this asks for version 6 and the store
    // stops at 5, the last step before it.
    ASSERT_TRUE(migrations::run_until(conn, c.step - 1).ok());
    ASSERT_TRUE(conn.exec(c.fixture).ok()) << conn.last_error();
    auto status = migrations::run_until(conn, c.step);
    ASSERT_TRUE(status.ok()) << status.error();
    // Shows that the second call ran the tested step and went no further.
    EXPECT_EQ(*migrations::user_version(conn), c.step);
    EXPECT_EQ(query_text(conn, c.query), c.expected);
  }
}

// The counterpart of the step 17 case above: that row existed before the column and got 1, while
// this one is inserted afterwards and takes the column default 0.
TEST(Migrations, MessagesAddedAfterStep17StartUndelivered) {
  auto conn = open_db();
  ASSERT_TRUE(migrations::run(conn).ok());
  ASSERT_TRUE(conn.exec("INSERT INTO messages (id) VALUES ('01B')").ok());
  EXPECT_EQ(query_int(conn, "SELECT delivered FROM messages"), 0);
}

// Covers both ways of being left alone: 25 lies above the last step, so the loop skips each one,
// and -3 returns before the loop.
TEST(Migrations, NewerStoreIsLeftUntouched) {
  for (int version : {25, -3}) {
    auto conn = open_db();
    ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(version)).ok());
    ASSERT_TRUE(migrations::run(conn).ok());
    EXPECT_EQ(*migrations::user_version(conn), version);
    // An empty catalogue proves that no step ran, since step 1 alone would have created a table.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master"), 0);
  }
}

TEST(Migrations, Step7FailsOnUnexpectedColumnAndKeepsVersion) {
  auto conn = open_db();
  ASSERT_TRUE(migrations::run_until(conn, 6).ok());
  // With `extra` the table has nine columns and the rebuilt one has eight, so the positional copy
  // in step 7 cannot succeed. The row is there to show that the old data survives.
  ASSERT_TRUE(conn.exec("ALTER TABLE messages ADD COLUMN extra TEXT; INSERT INTO messages (id) VALUES ('01A')").ok());
  auto status = migrations::run(conn);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("migration v7 failed: ", 0), 0U) << status.error();
  // 5 rather than 6, because no step 6 exists and the failed step 7 did not change the number.
  EXPECT_EQ(*migrations::user_version(conn), 5);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 1);
  // Step 7 creates `messages_new` before the copy fails, so its absence shows that the rollback
  // undid the whole batch.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'messages_new'"), 0);
}

// Uses a file because the second run must meet a store written through an earlier connection, as
// after a restart of the program.
TEST(Migrations, SecondRunChangesNothing) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "t.db").string();
  std::string before;
  {
    auto conn = open_db(file);
    load_extension(conn);
    ASSERT_TRUE(migrations::run(conn).ok());
    ASSERT_TRUE(migrations::run_crr(conn).ok());
    ASSERT_TRUE(conn.exec("INSERT INTO messages (id, body) VALUES ('01A', 'x')").ok());
    before = schema(conn);
    // Needed before the block ends, where the first connection is closed.
    ASSERT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
  }
  auto conn = open_db(file);
  load_extension(conn);
  // Read after the extension is loaded, so that only changes made by the two calls below are
  // counted. SQLite's counter covers inserted, updated and deleted rows but not schema changes,
  // which is why the schema is compared as well.
  const auto changes_before = sqlite3_total_changes(conn.get());
  ASSERT_TRUE(migrations::run(conn).ok());
  ASSERT_TRUE(migrations::run_crr(conn).ok());
  EXPECT_EQ(sqlite3_total_changes(conn.get()), changes_before);
  EXPECT_EQ(schema(conn), before);
  EXPECT_EQ(query_text(conn, "SELECT body FROM messages"), "x");
  EXPECT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
}

TEST(Migrations, ReplicationSetUpRegistersMessagesOnce) {
  auto conn = open_db();
  load_extension(conn);
  ASSERT_TRUE(migrations::run(conn).ok());
  ASSERT_TRUE(migrations::run_crr(conn).ok());
  EXPECT_EQ(query_text(conn, "SELECT table_name || enabled FROM _crr_meta"), "messages1");
  ASSERT_TRUE(conn.exec("INSERT INTO messages (id, body) VALUES ('01A', 'x')").ok());
  // Rows appear in the change feed only for a registered table, so this checks the registration
  // itself and not just the marker row.
  EXPECT_GT(query_int(conn, "SELECT count(*) FROM crsql_changes"), 0);
  // A second call finds the row and does not register again.
  ASSERT_TRUE(migrations::run_crr(conn).ok());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM _crr_meta"), 1);
  EXPECT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
}

// The ladder passes without the extension on a store that was never registered. The set-up then
// gets past creating its marker table and fails at the extension's function, which SQLite does not
// know.
TEST(Migrations, ReplicationSetUpWithoutExtensionFails) {
  auto conn = open_db();
  ASSERT_TRUE(migrations::run(conn).ok());
  auto status = migrations::run_crr(conn);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("crsql_as_crr('messages') failed: ", 0), 0U) << status.error();
}

// A store whose `messages` was registered before step 17 existed: the
// column is added through the extension's alter calls, and the change feed
// keeps working for the new column.
TEST(Migrations, Step17OnRegisteredStoreUsesTheExtensionAlter) {
  auto conn = open_db();
  load_extension(conn);
  // Stopping at 16 before registering makes the marker row exist when step 17 runs, which selects
  // the path through the alter calls.
  ASSERT_TRUE(migrations::run_until(conn, 16).ok());
  ASSERT_TRUE(migrations::run_crr(conn).ok());
  ASSERT_TRUE(conn.exec("INSERT INTO messages (id, body) VALUES ('01A', 'x')").ok());
  auto status = migrations::run(conn);
  ASSERT_TRUE(status.ok()) << status.error();
  // The existing row got its 1 from the update inside step 17, on this path as on the plain one.
  EXPECT_EQ(query_int(conn, "SELECT delivered FROM messages"), 1);
  // 3 is neither the column default nor the value filled in by the step, so finding it in the feed
  // proves that this update was recorded.
  ASSERT_TRUE(conn.exec("UPDATE messages SET delivered = 3").ok());
  EXPECT_EQ(query_text(conn, "SELECT val FROM crsql_changes WHERE cid = 'delivered' ORDER BY db_version DESC"), "3");
  EXPECT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
}

// The marker row is stored in the file, but the extension is loaded per connection. The second
// connection therefore takes the registered path without having the functions it needs.
TEST(Migrations, Step17OnRegisteredStoreWithoutExtensionFails) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "t.db").string();
  {
    auto conn = open_db(file);
    load_extension(conn);
    ASSERT_TRUE(migrations::run_until(conn, 16).ok());
    ASSERT_TRUE(migrations::run_crr(conn).ok());
    ASSERT_TRUE(conn.exec("SELECT crsql_finalize()").ok());
  }
  auto conn = open_db(file);
  auto status = migrations::run(conn);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("migration v17 crsql_begin_alter failed: ", 0), 0U) << status.error();
  // Step 17 failed before adding the column, so the store stays at 16 and the step can run once
  // the extension is loaded.
  EXPECT_EQ(*migrations::user_version(conn), 16);
}

}  // namespace
}  // namespace tarnwick::db
