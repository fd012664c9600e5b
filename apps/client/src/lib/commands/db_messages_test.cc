/*
 * Runs the message commands against a scratch store and compares the answers, error texts and rows
 * left behind with fixed expectations. Most tests build a request with the small JSON helpers,
 * send it by command name through the store fixture, and then look at the tables with plain SQL,
 * so that a wrong answer and a wrong write show up separately. Failures inside the store are
 * provoked with SQL triggers that abort one kind of statement, which shows how far a command got
 * before it stopped. Later tests move outward from the commands to the reply text, the reply
 * stream and finally the program run as a process. Rows seeded early in a test are counted on
 * further down, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/commands/db.h"
#include "lib/commands/db_support.h"
#include "lib/commands/db_test_store.h"

namespace tarnwick::db {
namespace {

using testing::TestStore;

// The expected JSON further down spells these values out as literals, including the sender name
// that payload() derives from them ("n-aaaa"), so changing one here means changing those texts
// too.
constexpr const char* kAlice = "aaaa";
constexpr const char* kBob = "bbbb";
constexpr const char* kCarol = "cccc";

// Builds the complete arguments of db_add_message. `extra` is pasted in after the timestamp and
// must therefore start with a comma. Since it comes last, it can also repeat an earlier key: the
// parser keeps the later value, which is how one test turns a good timestamp into text. Nothing is
// escaped, so ids and peers must not contain quotes or backslashes.
std::string payload(const std::string& id, const std::string& from, const std::string& to,
                    const std::string& extra = "") {
  return R"({"message":{"id":")" + id + R"(","senderPeerId":")" + from + R"(","senderName":"n-)" + from +
         R"(","recipientPeerId":")" + to + R"(","body":"body )" + id + R"(","timestamp":1700000000123)" + extra + "}}";
}

// Accepts both list shapes the commands answer with: message records, from which the id is taken,
// and the tombstone list, whose items are the ids themselves. The order of the rows is kept, so
// comparing the result also checks the sorting.
std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row.is_string() ? row.get<std::string>() : row["id"].get<std::string>());
  return ids;
}

// The insert is INSERT OR IGNORE, so a known id leaves the stored row as it is and the answer is
// whether a row was added, true and then false.
TEST(MessageCommands, AddStoresOnceWithDefaultsAndReadsBackEveryField) {
  TestStore s;
  EXPECT_EQ(s.ok("db_add_message", payload("01B", kAlice, kBob)), Json(true));
  // An edit made in between survives a second add of the same payload.
  s.ok("db_edit_message", R"({"id":"01B","newBody":"edited","encrypted":true,"editedAt":99})");
  // This repeat differs from the stored row in its message type. The read below still shows
  // "text", so an ignored insert does not merge in single fields either.
  EXPECT_EQ(s.ok("db_add_message", payload("01B", kAlice, kBob, R"(,"messageType":"x")")), Json(false));
  // 01A is added after 01B but is listed first, because the list is sorted by id and not by
  // arrival. The unknown field "extra" is accepted and does not reach the record.
  s.ok("db_add_message",
       payload("01A", kBob, kAlice, R"(,"encrypted":true,"messageType":"file-offer","replyTo":"01B","extra":[1])"));

  // Key order is part of the record; optional payload fields take defaults.
  EXPECT_EQ(s.ok("db_get_all_messages").dump(),
            R"([{"id":"01A","senderPeerId":"bbbb","senderName":"n-bbbb","recipientPeerId":"aaaa","body":"body 01A",)"
            R"("timestamp":1700000000123,"encrypted":true,"messageType":"file-offer","replyTo":"01B","edited":false,)"
            R"("editedAt":0,"deliveryStatus":0},)"
            R"({"id":"01B","senderPeerId":"aaaa","senderName":"n-aaaa","recipientPeerId":"bbbb","body":"edited",)"
            R"("timestamp":1700000000123,"encrypted":true,"messageType":"text","replyTo":"","edited":true,)"
            R"("editedAt":99,"deliveryStatus":0}])");
  // The JSON boolean is stored as the number 1, and the timestamp keeps the integer storage class.
  // The row reader insists on that class, so a timestamp stored as text would make later reads
  // fail.
  EXPECT_EQ(s.integer("SELECT encrypted FROM messages WHERE id = '01A'"), 1);
  EXPECT_EQ(s.text("SELECT typeof(timestamp) FROM messages WHERE id = '01A'"), "integer");
}

TEST(MessageCommands, PayloadErrorsNameTheFieldAndWriteNothing) {
  TestStore s;
  struct Case {
    const char* payload;
    const char* error;
  };
  // Fields are read in a fixed order and the first bad one ends the reading, so each case breaks
  // just one field. A required field that is null counts as missing, while a value of the wrong
  // type gets its own message. For the timestamp, 1.5 is no integer, and 18446744073709551615 is
  // 2^64 - 1, too large for a signed 64-bit value.
  const Case cases[] = {
      {R"({"senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1})",
       "command db_add_message: invalid value for key message: missing field id"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x"})",
       "command db_add_message: invalid value for key message: missing field timestamp"},
      {R"({"id":"1","senderPeerId":"a","senderName":null,"recipientPeerId":"b","body":"x","timestamp":1})",
       "command db_add_message: invalid value for key message: missing field senderName"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1.5})",
       "command db_add_message: invalid value for key message: field timestamp: expected integer"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":18446744073709551615})",
       "command db_add_message: invalid value for key message: field timestamp: expected integer"},
      {R"({"id":7,"senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1})",
       "command db_add_message: invalid value for key message: field id: expected text"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1,"encrypted":1})",
       "command db_add_message: invalid value for key message: field encrypted: expected boolean"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1,"replyTo":[]})",
       "command db_add_message: invalid value for key message: field replyTo: expected text"},
      {R"({"id":"1","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1,"messageType":false})",
       "command db_add_message: invalid value for key message: field messageType: expected text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto result = s.call("db_add_message", std::string(R"({"message":)") + c.payload + "}");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // The record is read completely before the store is opened, so none of the refused payloads can
  // have left a row.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 0);

  // Null optional fields take their defaults.
  EXPECT_EQ(s.ok("db_add_message", payload("1", "a", "b", R"(,"encrypted":null,"messageType":null,"replyTo":null)")),
            Json(true));
  // Joining the three columns checks the defaults in one go: type "text", then nothing between the
  // two bars for the reply, then 0 for encrypted. The query has no WHERE clause because this is
  // the single row in the table.
  EXPECT_EQ(s.text("SELECT message_type || '|' || reply_to || '|' || encrypted FROM messages"), "text||0");
}

// The list form: payloads as db_add_message takes them (without the
// "message" wrapper), joined into {"messages":[...]}.
std::string payload_list(const std::vector<std::string>& payloads) {
  std::string list = R"({"messages":[)";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string& p = payloads[i];
    // The prefix {"message": is 11 characters long and is skipped. The length, size - 12, also
    // leaves out the last character, the wrapper's closing brace, so what remains is the record
    // with its own braces. A change to the wrapper that payload() writes must be matched by both
    // numbers here.
    list += (i > 0 ? "," : "") + p.substr(std::string(R"({"message":)").size(), p.size() - 12);
  }
  return list + "]}";
}

// Covers the three ways a list can end: stored with known ids skipped, refused while its records
// are still being read, and rolled back after the store has rejected a row.
TEST(MessageCommands, AddManyStoresTheNewOnesTogetherOrNothing) {
  TestStore s;
  s.ok("db_add_message", payload("01B", kAlice, kBob));
  s.ok("db_edit_message", R"({"id":"01B","newBody":"edited","encrypted":true,"editedAt":99})");
  // A stored id and a repeat inside the list are skipped; the answer counts the rows added.
  EXPECT_EQ(s.ok("db_add_messages",
                 payload_list({payload("01A", kBob, kAlice), payload("01B", kAlice, kBob),
                               payload("01C", kAlice, kBob, R"(,"encrypted":true)"), payload("01C", kAlice, kBob)})),
            Json(2));
  // Of the four payloads above, 01A and the first 01C are new, which gives the 2. 01B keeps its
  // edited body, and 01C keeps encrypted = 1 from its first appearance, since the repeat is
  // ignored like any known id.
  EXPECT_EQ(s.text("SELECT group_concat(row, ' ') FROM (SELECT id || ':' || body || ':' || encrypted AS row"
                   " FROM messages ORDER BY id)"),
            "01A:body 01A:0 01B:edited:1 01C:body 01C:1");
  // An empty list is no error: the transaction opens and commits around no inserts, and the answer
  // is a count of 0.
  EXPECT_EQ(s.ok("db_add_messages", R"({"messages":[]})"), Json(0));

  struct Case {
    std::string args;
    const char* error;
  };
  // The item number in the error counts from zero. In the first case item 0 is valid and item 1 is
  // not; as the whole list is read before the transaction begins, the valid 02A is not stored
  // either.
  const Case errors[] = {
      {payload_list({payload("02A", kAlice, kBob), payload("02B", kAlice, kBob, R"(,"timestamp":"x")")}),
       "command db_add_messages: invalid value for key messages: item 1: field timestamp: expected integer"},
      {R"({"messages":[{"id":"02A"}]})",
       "command db_add_messages: invalid value for key messages: item 0: missing field senderPeerId"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.args);
    auto result = s.call("db_add_messages", c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // The three rows are 01A, 01B and 01C from the calls above.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 3);

  // A row the store refuses undoes the rows before it in the same call.
  s.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = '03B' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // 03A is inserted inside the transaction before the trigger refuses 03B. RAISE(ABORT) undoes
  // just the statement it interrupts and leaves the transaction open, so 03A disappears only
  // because the command issues a ROLLBACK itself.
  auto refused = s.call("db_add_messages", payload_list({payload("03A", kAlice, kBob), payload("03B", kAlice, kBob)}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "insert failed: no");
  // Still three rows. A count of 4 would mean that 03A had outlived the refused call.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 3);
}

// The messages are added out of order and between different peers, and the reads must return them
// sorted by id whoever they belong to. The comparison with lastId is strict: "02" gives 03, 04 and
// 05 without 02 itself, and "05" gives an empty list.
TEST(MessageCommands, ReadsByPairSinceAndMissing) {
  TestStore s;
  s.ok("db_add_message", payload("03", kAlice, kBob));
  s.ok("db_add_message", payload("01", kBob, kAlice));
  s.ok("db_add_message", payload("02", kAlice, kCarol));
  s.ok("db_add_message", payload("04", kAlice, "group-1"));
  s.ok("db_add_message", payload("05", kBob, kAlice));

  struct Case {
    const char* command;
    std::string args;
    std::vector<std::string> ids;
  };
  const std::string pair = std::string(R"("peerId1":")") + kAlice + R"(","peerId2":")" + kBob + R"(")";
  const Case cases[] = {
      {"db_get_all_messages", "{}", {"01", "02", "03", "04", "05"}},
      {"db_get_messages_since", R"({"lastId":""})", {"01", "02", "03", "04", "05"}},
      {"db_get_messages_since", R"({"lastId":"02"})", {"03", "04", "05"}},
      {"db_get_messages_since", R"({"lastId":"05"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(ids_of(s.ok(c.command, c.args)), c.ids);
  }
}

// The command stores MAX(delivered, status), so a late or repeated acknowledgement cannot lower a
// mark. A stored 3 with a new 2 stays 3, a stored 1 with a new 3 becomes 3, and a negative status
// changes nothing.
TEST(MessageCommands, DeliveryStatusOnlyRises) {
  TestStore s;
  struct Case {
    int stored;
    int status;
    int expected;
  };
  const Case cases[] = {{3, 2, 3}, {1, 3, 3}, {0, 1, 1}, {2, 2, 2}, {2, -5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " <- " + std::to_string(c.status));
    // The cases share one store and one message id, so the table is emptied first. The update
    // below has no WHERE clause, and the check reads row 0, both of which rely on there being a
    // single message.
    s.exec("DELETE FROM messages");
    s.ok("db_add_message", payload("m", kAlice, kBob));
    s.exec("UPDATE messages SET delivered = " + std::to_string(c.stored));
    s.ok("db_mark_delivered", R"({"id":"m","status":)" + std::to_string(c.status) + "}");
    EXPECT_EQ(s.ok("db_get_all_messages")[0]["deliveryStatus"], c.expected);
  }
  // Unknown ids are no error.
  EXPECT_EQ(s.ok("db_mark_delivered", R"({"id":"nope","status":3})"), Json(nullptr));
}

// Message ids as the page makes them (canonical ULIDs), which sort as `n` does.
std::string ulid(int n) {
  std::string digits = std::to_string(n);
  // Four fixed characters and a number padded to 22 digits make the required 26: ulid(3) is 01HZ,
  // then 21 zeros, then 3. The padding is what makes text order follow number order, and decimal
  // digits all belong to the id alphabet. Negative numbers would bring in a minus sign and fail
  // the id check.
  return "01HZ" + std::string(22 - digits.size(), '0') + digits;
}

// The batch updates its ids one at a time without a transaction, unlike db_add_messages, so a
// failure part way leaves the earlier updates in place.
TEST(MessageCommands, BatchStopsAtTheFirstFailureKeepingEarlierUpdates) {
  TestStore s;
  const std::string a = ulid(1), b = ulid(2), c = ulid(3), missing = ulid(9);
  for (const std::string& id : {a, b, c}) s.ok("db_add_message", payload(id, kAlice, kBob));
  s.exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON messages WHEN old.id = '" + b +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Gives one pair per message, the last character of its id followed by its mark, so "12 20 30"
  // means message 1 is at 2 while messages 2 and 3 are at 0. This is readable only while the ids
  // end in different digits.
  const auto marks = [&] {
    return s.text("SELECT group_concat(substr(id, -1) || delivered, ' ') FROM (SELECT * FROM messages ORDER BY id)");
  };
  auto result = s.call("db_mark_delivered_batch",
                       R"({"ids":[")" + a + R"(",")" + missing + R"(",")" + b + R"(",")" + c + R"("],"status":2})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "mark delivered batch failed: refused");
  // The order of the list decides the outcome: a is raised to 2, the unknown id matches no row and
  // passes without an error, b is refused, and c is never reached and stays at 0.
  EXPECT_EQ(marks(), "12 20 30");

  s.exec("DROP TRIGGER refuse_b");
  // With the trigger gone the remaining two go through. Both marks rise from 0 to 3, so the answer
  // is 2, and a keeps the 2 it got from the failed call.
  EXPECT_EQ(s.ok("db_mark_delivered_batch", R"({"ids":[")" + b + R"(",")" + c + R"("],"status":3})"), Json(2));
  EXPECT_EQ(marks(), "12 23 33");
}

// A batch answers how many marks rose; a list too long or with an id that
// is not a message id is refused whole, before any row is touched.
TEST(MessageCommands, BatchMarksCountWhatRoseAndRefuseBadListsWhole) {
  TestStore s;
  const std::string m1 = ulid(1), m2 = ulid(2), m3 = ulid(3), unknown = ulid(7);
  for (const std::string& id : {m1, m2, m3}) s.ok("db_add_message", payload(id, kAlice, kBob));
  // Turns the ids into the text of a JSON array. An empty vector becomes [], which the command
  // answers with 0 before it opens the store.
  const auto list = [](std::vector<std::string> ids) { return Json(ids).dump(); };
  const std::string bad = "command db_mark_delivered_batch: invalid value for key ids: ";
  struct Case {
    const char* label;
    std::string ids;
    int status;
    Json result;  // null: the call fails with `error`
    std::string error;
    const char* stored;  // m1 m2 m3 afterwards, from 0 3 1
  };
  // The marks start at 0, 3 and 1. In the valid batch with status 2, m1 and m3 rise and m2 is
  // already higher, hence a count of 2. With m1 listed twice, the second update finds 3 already
  // stored and counts nothing. The length is tested before the ids: 5000 entries pass and 5001 do
  // not. The malformed ids break one rule each, such as 25 or 27 characters, a letter missing from
  // the alphabet, or a first digit above 7.
  const Case cases[] = {
      {"valid batch", list({m1, m2, m3}), 2, Json(2), "", "2 3 2"},
      {"a mark that would not rise counts nothing", list({m2, m3}), 1, Json(0), "", "0 3 1"},
      {"the same id twice counts once", list({m1, m1}), 3, Json(1), "", "3 3 1"},
      {"empty", list({}), 2, Json(0), "", "0 3 1"},
      {"unknown ids count nothing", list({unknown, m1}), 2, Json(1), "", "2 3 1"},
      {"as many as the bound", list(std::vector<std::string>(db::commands::kMaxMarkBatchIds, m3)), 2, Json(1), "",
       "0 3 2"},
      {"too many", list(std::vector<std::string>(db::commands::kMaxMarkBatchIds + 1, m1)), 2, Json(nullptr),
       bad + "5001 ids, at most 5000", "0 3 1"},
      {"lower case", list({m1, "01hz0000000000000000000003"}), 2, Json(nullptr), bad + "item 1: not a message id",
       "0 3 1"},
      {"too short", list({m1, m3.substr(1)}), 2, Json(nullptr), bad + "item 1: not a message id", "0 3 1"},
      {"too long", list({m1, m3 + "0"}), 2, Json(nullptr), bad + "item 1: not a message id", "0 3 1"},
      {"a letter outside the alphabet", list({m1, "01HZ000000000000000000000U"}), 2, Json(nullptr),
       bad + "item 1: not a message id", "0 3 1"},
      {"time beyond 48 bits", list({m1, "81HZ0000000000000000000003"}), 2, Json(nullptr),
       bad + "item 1: not a message id", "0 3 1"},
      {"empty id", list({m1, ""}), 2, Json(nullptr), bad + "item 1: not a message id", "0 3 1"},
      {"an id that sorts after every message", list({"~", m1}), 2, Json(nullptr), bad + "item 0: not a message id",
       "0 3 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one store, so the marks are put back before each of them. That takes plain
    // SQL, because the commands can only raise a mark and could not bring one back down to 0.
    s.exec("UPDATE messages SET delivered = CASE id WHEN '" + m2 + "' THEN 3 WHEN '" + m3 + "' THEN 1 ELSE 0 END");
    auto result =
        s.call("db_mark_delivered_batch", R"({"ids":)" + c.ids + R"(,"status":)" + std::to_string(c.status) + "}");
    // A null result can stand for failure because a successful batch answers with a number, even
    // when that number is 0.
    if (c.result.is_null()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.result);
    }
    // Checked after refusals as well. Most of the bad lists hold a valid m1 ahead of the bad
    // entry, so an m1 still at 0 shows that the whole list is checked before the first update.
    EXPECT_EQ(s.text("SELECT group_concat(delivered, ' ') FROM (SELECT * FROM messages ORDER BY id)"), c.stored);
  }
}

// The clock is set by hand, so a tombstone's time tells which call wrote it. p1 and p2 are the two
// directions of one conversation, and the third message belongs to another one and must outlive
// the deletion by peer.
TEST(MessageCommands, DeletionsTombstoneFirstAndKeepTheFirstTime) {
  TestStore s;
  s.set_time(2000);
  s.ok("db_add_message", payload("p1", kAlice, kBob));
  s.ok("db_add_message", payload("p2", kBob, kAlice));
  s.ok("db_add_message", payload("other", kAlice, kCarol));

  s.ok("db_delete_single_message", R"({"id":"p1"})");
  EXPECT_EQ(s.integer("SELECT deleted_at FROM deleted_messages WHERE id = 'p1'"), 2000);
  // The time is moved to 1000 by hand while the clock still says 2000, so the next deletion would
  // show if it overwrote the tombstone. It does not, as that insert ignores known ids too. The
  // message itself is already gone by then, and deleting nothing is no error.
  s.exec("UPDATE deleted_messages SET deleted_at = 1000 WHERE id = 'p1'");
  s.ok("db_delete_single_message", R"({"id":"p1"})");
  EXPECT_EQ(s.integer("SELECT deleted_at FROM deleted_messages WHERE id = 'p1'"), 1000);
  // An id with no stored message is tombstoned too.
  s.ok("db_delete_single_message", R"({"id":"never-stored"})");

  // Deleting then adding the same id: the row is back, the tombstone stays.
  s.ok("db_add_message", payload("p1", kAlice, kBob));
  EXPECT_EQ(ids_of(s.ok("db_get_all_messages")), (std::vector<std::string>{"other", "p1", "p2"}));

  s.set_time(3000);
  // The peers are given in the opposite order to p1's sender and recipient. The pair condition
  // matches both directions, so the order makes no difference and both p1 and p2 are removed.
  s.ok("db_delete_messages_for_peer", std::string(R"({"peerId1":")") + kBob + R"(","peerId2":")" + kAlice + R"("})");
  EXPECT_EQ(ids_of(s.ok("db_get_all_messages")), std::vector<std::string>{"other"});
  auto tombstones = ids_of(s.ok("db_get_deleted_message_ids"));
  // The tombstone query has no ORDER BY, so its row order is not something to rely on. The result
  // is sorted before it is compared.
  std::sort(tombstones.begin(), tombstones.end());
  EXPECT_EQ(tombstones, (std::vector<std::string>{"never-stored", "p1", "p2"}));
  EXPECT_EQ(s.integer("SELECT deleted_at FROM deleted_messages WHERE id = 'p2'"), 3000);
  // p1 was stored again and has now been deleted a second time at 3000, yet it keeps the 1000 of
  // its existing tombstone. p2 is new to the table and gets 3000.
  EXPECT_EQ(s.integer("SELECT deleted_at FROM deleted_messages WHERE id = 'p1'"), 1000);

  s.ok("db_clear_messages");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 0);
  // Clearing adds a tombstone for "other", the last stored message, to the three that were already
  // there: never-stored, p1 and p2.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM deleted_messages"), 4);
  // On an empty store it changes nothing.
  EXPECT_EQ(s.ok("db_clear_messages"), Json(nullptr));
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM deleted_messages"), 4);

  s.ok("db_clear_deleted_messages");
  EXPECT_EQ(s.ok("db_get_deleted_message_ids"), Json::array());
}

// Without transactions, a failing second statement leaves the first one
// applied, and a failing first statement stops the command.
TEST(MessageCommands, FailuresStopAtTheFailingStatement) {
  struct Case {
    const char* trigger;
    const char* command;
    const char* args;
    const char* error;
    std::int64_t messages_left;
    std::int64_t tombstones;
  };
  // The last two columns show which statement was reached. When the tombstone insert is refused
  // there are 0 tombstones; when the delete is refused they are already written, 1 for the single
  // message and 2 for the pair or for a clear. Both messages remain in each case, because an
  // aborted statement takes back its own changes.
  const Case cases[] = {
      {"BEFORE INSERT ON deleted_messages", "db_delete_single_message", R"({"id":"m1"})",
       "blocklist insert failed: refused", 2, 0},
      {"BEFORE DELETE ON messages", "db_delete_single_message", R"({"id":"m1"})", "delete message failed: refused", 2,
       1},
      {"BEFORE INSERT ON deleted_messages", "db_delete_messages_for_peer", R"({"peerId1":"aaaa","peerId2":"bbbb"})",
       "blocklist insert failed: refused", 2, 0},
      {"BEFORE DELETE ON messages", "db_delete_messages_for_peer", R"({"peerId1":"aaaa","peerId2":"bbbb"})",
       "delete peer messages failed: refused", 2, 2},
      {"BEFORE INSERT ON deleted_messages", "db_clear_messages", "{}", "blocklist insert failed: refused", 2, 0},
      {"BEFORE DELETE ON messages", "db_clear_messages", "{}", "clear messages failed: refused", 2, 2},
      {"BEFORE UPDATE ON messages", "db_edit_message", R"({"id":"m1","newBody":"x","encrypted":false,"editedAt":1})",
       "edit message failed: refused", 2, 0},
      {"BEFORE UPDATE ON messages", "db_mark_delivered", R"({"id":"m1","status":2})", "mark delivered failed: refused",
       2, 0},
      {"BEFORE INSERT ON messages", "db_add_message",
       R"({"message":{"id":"m3","senderPeerId":"a","senderName":"n","recipientPeerId":"b","body":"x","timestamp":1}})",
       "insert failed: refused", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with " + c.trigger);
    // Each case needs its own store, because the trigger name is reused and the tombstones of one
    // case would distort the counts of the next.
    TestStore s;
    s.ok("db_add_message", payload("m1", kAlice, kBob));
    s.ok("db_add_message", payload("m2", kBob, kAlice));
    // Created after the two messages are in place. In the case that refuses inserts into
    // `messages`, an earlier trigger would already have stopped the seeding.
    s.exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto result = s.call(c.command, c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), c.messages_left);
    EXPECT_EQ(s.integer("SELECT COUNT(*) FROM deleted_messages"), c.tombstones);
  }
}

TEST(MessageCommands, ReadFailuresCarryTheirPrefix) {
  TestStore s;
  s.ok("db_add_message", payload("m1", kAlice, kBob));
  // A value of the wrong storage class (here from an older writer) fails
  // the read instead of coming back as something else.
  s.exec("UPDATE messages SET timestamp = 'soon' WHERE id = 'm1'");
  auto bad = s.call("db_get_all_messages");
  ASSERT_FALSE(bad.ok());
  // SQLite keeps 'soon' as text even in an integer column, as it cannot be converted. The number
  // in the error is the zero-based position in the SELECT list, where the timestamp follows id,
  // two sender columns, recipient and body.
  EXPECT_EQ(bad.error(), "row read failed: column 5 holds text, expected integer");

  s.exec("DROP TABLE deleted_messages");
  auto missing = s.call("db_get_deleted_message_ids");
  ASSERT_FALSE(missing.ok());
  // The same missing table is reported under different prefixes. The list query has the general
  // "prepare failed", while commands that change rows put their own text in front. Pruning names
  // its first step because it never gets as far as counting.
  EXPECT_EQ(missing.error(), "prepare failed: no such table: deleted_messages");
  auto clear = s.call("db_clear_deleted_messages");
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error(), "clear deleted_messages failed: no such table: deleted_messages");
  auto prune = s.call("db_prune_deleted_ids", R"({"maxKeep":1})");
  ASSERT_FALSE(prune.ok());
  EXPECT_EQ(prune.error(), "prune old deleted IDs failed: no such table: deleted_messages");
}

// The message lists are written straight from the rows: whatever bytes a
// row holds, the reply is the text the library would write for the same
// values, and a row that fails to read leaves only the error.
TEST(MessageCommands, ListsWrittenFromTheRowsAreTheLibrarysText) {
  TestStore s;
  struct Case {
    const char* hex;  // stored as the text of these bytes
    std::string text;
  };
  // The hex form puts bytes into a TEXT column that an SQL literal could not carry cleanly:
  // control characters, and in the last case a lone ff and a three-byte character cut off after
  // two bytes. Some expected strings are split in two because a C++ hex escape takes in every hex
  // digit that follows, so "\x9f" directly before an "e" would be read as one longer escape.
  const Case cases[] = {
      {"", ""},
      {"71756f746520222c206261636b736c617368205c", "quote \", backslash \\"},
      {"0a09011f7f", "\n\t\x01\x1f\x7f"},
      {"4772c3bcc39f6520f09f918b",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x91\x8b"},
      {"ff41e282",
       "\xff"
       "A\xe2\x82"},
  };
  Json expected = Json::array();
  int n = 0;
  for (const Case& c : cases) {
    // The ids run from 01 to 05 in the order of the cases, so the sorted reply lines up with
    // `expected`. The single leading zero keeps that order for up to nine cases.
    const std::string id = "0" + std::to_string(++n);
    s.exec(
        "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted,"
        " message_type, reply_to, edited, edited_at, delivered) VALUES ('" +
        id + "', 'aaaa', CAST(X'" + c.hex + "' AS TEXT), 'bbbb', CAST(X'" + c.hex +
        "' AS TEXT), -5, 1, 'text', '', 1, 9223372036854775807, 3)");
    // The comparison is on text, so the keys must stand in the order in which write_message emits
    // them. A negative timestamp and the largest 64-bit value for the edit time check that
    // integers are written exactly.
    expected.push_back(Json{{"id", id},
                            {"senderPeerId", "aaaa"},
                            {"senderName", c.text},
                            {"recipientPeerId", "bbbb"},
                            {"body", c.text},
                            {"timestamp", -5},
                            {"encrypted", true},
                            {"messageType", "text"},
                            {"replyTo", ""},
                            {"edited", true},
                            {"editedAt", INT64_MAX},
                            {"deliveryStatus", 3}});
  }
  const std::string lists[] = {
      R"({"id":7,"command":"db_get_all_messages"})",
      R"({"id":7,"command":"db_get_messages_since","args":{"lastId":""}})",
  };
  for (const std::string& line : lists) {
    EXPECT_EQ(s.reply_text(line), R"({"id":7,"result":)" + dump_reply(expected) + "}") << line;
  }

  // The third of five rows is damaged, so two good rows have already been written into the reply
  // when reading fails. The expected reply has no trace of them and carries just the error and its
  // code.
  s.exec("UPDATE messages SET timestamp = 'soon' WHERE id = '03'");
  for (const std::string& line : lists) {
    EXPECT_EQ(s.reply_text(line),
              R"({"id":7,"error":"row read failed: column 5 holds text, expected integer","code":"store"})")
        << line;
  }
}

// The compact form carries exactly the rows of the record form: decoded by
// its column list and string table, it gives the same records, and leaving
// the form out (or "records", or null) leaves the record form byte for byte.
TEST(MessageCommands, CompactFormHoldsTheSameRowsAsTheRecordForm) {
  TestStore s;
  s.ok("db_add_message", payload("01", kAlice, kBob));
  s.ok("db_add_message", payload("02", kBob, kAlice, R"(,"encrypted":true,"replyTo":"01")"));
  s.ok("db_add_message", payload("03", kAlice, "group-1", R"(,"messageType":"file-offer")"));
  s.ok("db_add_message", payload("04", kCarol, kAlice));
  s.ok("db_add_message", payload("05", kAlice, kBob));
  // Puts a quote and a backslash into a column that the compact form moves to its string table, so
  // the escaping is exercised there as well as inside the rows.
  s.exec("UPDATE messages SET sender_name = 'Qu\"o\\te' WHERE id = '04'");
  s.ok("db_edit_message", R"({"id":"05","newBody":"edited \u00e9","encrypted":false,"editedAt":77})");
  s.ok("db_mark_delivered", R"({"id":"01","status":3})");
  s.ok("db_mark_delivered", R"({"id":"02","status":3})");

  // The exact text for one row, so that the page's reader has something fixed to follow.
  EXPECT_EQ(s.reply_text(R"({"id":1,"command":"db_get_messages_since","args":{"lastId":"04","form":"compact"}})"),
            R"({"id":1,"result":{"columns":["id","senderPeerId","senderName","recipientPeerId","body","timestamp",)"
            R"("encrypted","messageType","replyTo","edited","editedAt","deliveryStatus"],)"
            R"("rows":[["05",0,1,2,"edited é",1700000000123,0,3,"",1,77,0]],)"
            R"("strings":["aaaa","n-aaaa","bbbb","text"]}})");

  // Rebuilds the records from a compact reply, finding each value by its column name and not by a
  // fixed position. The keys are added in column order, which has to equal the key order of the
  // record form for the text comparison below to succeed.
  const auto decode = [](const Json& compact) {
    const Json& columns = compact.at("columns");
    const Json& strings = compact.at("strings");
    Json records = Json::array();
    for (const Json& row : compact.at("rows")) {
      Json record = Json::object();
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string name = columns[i].get<std::string>();
        const Json& value = row.at(i);
        if (name == "senderPeerId" || name == "senderName" || name == "recipientPeerId" || name == "messageType") {
          // The number is a position in the string table. In the fixed reply above, the recipient
          // is 2 and the table is aaaa, n-aaaa, bbbb, text, which gives bbbb.
          record[name] = strings.at(value.get<std::size_t>());
        } else if (name == "encrypted" || name == "edited") {
          // EXPECT is needed here because ASSERT returns without a value, which a lambda that
          // returns records does not allow. The next line then turns 0 or 1 back into the boolean
          // of the record form.
          EXPECT_TRUE(value == 0 || value == 1) << value;
          record[name] = value == 1;
        } else {
          record[name] = value;
        }
      }
      records.push_back(record);
    }
    return records;
  };
  struct Case {
    const char* command;
    std::string args;  // without the form
  };
  const Case cases[] = {
      {"db_get_all_messages", ""},
      {"db_get_messages_since", R"("lastId":"")"},
      {"db_get_messages_since", R"("lastId":"02")"},
      {"db_get_messages_since", R"("lastId":"05")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // A comma is needed only when something stands before the form. Without this, the case with no
    // arguments would produce {,"form":...}, which is not valid JSON.
    const std::string sep = c.args.empty() ? "" : ",";
    const std::string plain = "{" + c.args + "}";
    const Json records = s.ok(c.command, plain);
    const Json compact = s.ok(c.command, "{" + c.args + sep + R"("form":"compact"})");
    // A set drops repeats, so equal sizes mean that no text appears twice in the string table.
    EXPECT_EQ(compact.at("strings").size(),
              std::set<Json>(compact.at("strings").begin(), compact.at("strings").end()).size());
    EXPECT_EQ(decode(compact).dump(), records.dump());
    const auto line = [&](const std::string& args) {
      return s.reply_text(std::string(R"({"id":2,"command":")") + c.command + R"(","args":)" + args + "}");
    };
    for (const char* off : {R"("form":"records")", R"("form":null)"}) {
      // Compares the raw reply lines and not parsed values, so a difference in spacing, escaping
      // or key order would be noticed too.
      EXPECT_EQ(line("{" + c.args + sep + off + "}"), line(plain));
    }
  }

  struct Refused {
    const char* command;
    const char* args;
    const char* error;
  };
  // The form is matched exactly, so "Compact" with a capital is refused like an unknown word. A
  // value that is not text fails earlier, while the argument is being read, and so gets the
  // message about its type.
  const Refused refused[] = {
      {"db_get_all_messages", R"({"form":"arrays"})",
       R"(command db_get_all_messages: invalid value for key form: expected "records" or "compact")"},
      {"db_get_messages_since", R"({"lastId":"","form":"Compact"})",
       R"(command db_get_messages_since: invalid value for key form: expected "records" or "compact")"},
      {"db_get_all_messages", R"({"form":true})",
       "command db_get_all_messages: invalid type for key form: expected text"},
  };
  for (const Refused& r : refused) {
    auto result = s.call(r.command, r.args);
    ASSERT_FALSE(result.ok()) << r.args;
    EXPECT_EQ(result.error(), r.error);
  }
  // A row that fails to read leaves only the error, as in the record form.
  s.exec("UPDATE messages SET timestamp = 'soon' WHERE id = '03'");
  EXPECT_EQ(s.reply_text(R"({"id":3,"command":"db_get_all_messages","args":{"form":"compact"}})"),
            R"({"id":3,"error":"row read failed: column 5 holds text, expected integer","code":"store"})");
}

// A long reply goes to the UI server's stream in parts, which together are
// the reply text byte for byte; a short one is answered whole. A row that
// fails to read after a part went out ends the stream's message cut short,
// so that it parses as nothing, and the error is the answer.
TEST(MessageCommands, LongRepliesGoToTheStreamInParts) {
  // Keeps each part together with its end marker, so that the tests can check both the joined text
  // and where the end was announced.
  struct Recorder : bridge::ReplyStream {
    std::vector<std::string> parts;
    std::vector<bool> last;
    void part(std::string text, bool is_last) override {
      parts.push_back(std::move(text));
      last.push_back(is_last);
    }
    std::string joined() const {
      std::string all;
      for (const std::string& p : parts) all += p;
      return all;
    }
  };
  TestStore s;
  Json messages = Json::array();
  for (int i = 0; i < 3000; ++i) {
    char id[8];
    // Five digits and the terminating zero fit the buffer of eight. The padding makes the text
    // order of the ids equal to the counting order, which the reads after 02990 and the damaged
    // row 02500 depend on.
    std::snprintf(id, sizeof id, "%05d", i);
    messages.push_back({{"id", id},
                        {"senderPeerId", kAlice},
                        {"senderName", "Ann"},
                        {"recipientPeerId", kBob},
                        {"body", std::string(400, 'x')},
                        {"timestamp", 1700000000000 + i}});
  }
  s.ok("db_add_messages", Json({{"messages", messages}}).dump());

  for (const char* line : {R"({"id":1,"command":"db_get_all_messages"})",
                           R"({"id":2,"command":"db_get_messages_since","args":{"lastId":"","form":"compact"}})"}) {
    SCOPED_TRACE(line);
    // The same request without a stream gives the reference text. With a stream the function
    // returns an empty string, because the reply has already gone out in parts.
    const std::string whole = s.reply_text(line);
    Recorder stream;
    EXPECT_EQ(s.reply_text(line, &stream), "");
    ASSERT_GE(stream.parts.size(), 2U);
    EXPECT_EQ(stream.joined(), whole);
    // One end marker and no more, and it must be on the final part: a reader that stops at the
    // marker would otherwise lose text or wait for more.
    EXPECT_EQ(std::count(stream.last.begin(), stream.last.end(), true), 1);
    EXPECT_TRUE(stream.last.back());
  }

  Recorder untouched;
  // Only ids above 02990 match, which leaves the nine rows from 02991 to 02999. That is short
  // enough for the reply to be returned in one piece, and the stream receives no part at all.
  EXPECT_EQ(s.reply_text(R"({"id":3,"command":"db_get_messages_since","args":{"lastId":"02990"}})", &untouched),
            s.reply_text(R"({"id":3,"command":"db_get_messages_since","args":{"lastId":"02990"}})"));
  EXPECT_TRUE(untouched.parts.empty());

  // The damaged row lies far enough into the list that parts have already been sent when it is
  // reached. They cannot be taken back, unlike the unsent text of a short reply.
  s.exec("UPDATE messages SET timestamp = 'soon' WHERE id = '02500'");
  Recorder cut;
  EXPECT_EQ(s.reply_text(R"({"id":4,"command":"db_get_all_messages","args":{"form":"compact"}})", &cut),
            R"({"id":4,"error":"row read failed: column 5 holds text, expected integer","code":"store"})");
  ASSERT_GE(cut.parts.size(), 2U);
  EXPECT_TRUE(cut.last.back());
  // With exceptions turned off, the parser reports broken text as a discarded value. The final
  // part is still marked as last, so the reader is not left waiting, but what it has collected
  // does not parse.
  EXPECT_TRUE(Json::parse(cut.joined(), nullptr, false).is_discarded());
}

TEST(MessageCommands, PruneDropsAgedThenOldestBeyondTheLimit) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t day = 86400;
  struct Case {
    const char* name;
    std::vector<std::int64_t> ages_in_seconds;  // -1: deleted_at 0 (unknown time)
    std::int64_t max_keep;
    std::int64_t removed;
    std::vector<std::string> left;  // tombstone ids (t<index>) that remain
  };
  // Age is applied first and the limit second. With ten recent tombstones and a limit of 4, the
  // six oldest go, t4 to t9. The age test is strict, so exactly thirty days stays and one second
  // more goes. A time of 0 is exempt from ageing but sorts as the oldest, so in {-1, 10, 20} with
  // a limit of 2 it is t0 that goes. The lowest limit checks the clamp to 0, without which
  // subtracting it from the count would overflow.
  const Case cases[] = {
      {"ten recent, keep four", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 4, 6, {"t0", "t1", "t2", "t3"}},
      {"one aged out regardless of the limit", {31 * day, 5, 6}, 50000, 1, {"t1", "t2"}},
      {"aged out a second past thirty days", {30 * day + 1, 30 * day}, 50000, 1, {"t1"}},
      {"unknown time never ages", {-1, 29 * day}, 50000, 0, {"t0", "t1"}},
      {"unknown time counts as oldest for the limit", {-1, 10, 20}, 2, 1, {"t1", "t2"}},
      {"negative limit keeps nothing", {10, 20}, -3, 2, {}},
      {"lowest limit", {10, 20}, INT64_MIN, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore s;
    s.set_time(now);
    for (std::size_t i = 0; i < c.ages_in_seconds.size(); ++i) {
      const std::int64_t age = c.ages_in_seconds[i];
      // An age becomes a time by counting back from the fixed clock, so an age of 10 is stored as
      // now - 10. The -1 marker is written as 0 and not as a time in the future.
      s.exec("INSERT INTO deleted_messages (id, deleted_at) VALUES ('t" + std::to_string(i) + "', " +
             std::to_string(age < 0 ? 0 : now - age) + ")");
    }
    // The answer is the sum of both steps, those removed for age and those removed for the limit.
    EXPECT_EQ(s.ok("db_prune_deleted_ids", R"({"maxKeep":)" + std::to_string(c.max_keep) + "}"), Json(c.removed));
    auto left = ids_of(s.ok("db_get_deleted_message_ids"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

TEST(MessageCommands, PruneFailuresKeepWhatTheEarlierStepRemoved) {
  TestStore s;
  const std::int64_t now = 1'700'000'000;
  s.set_time(now);
  // One tombstone is forty days old and two are seconds old. The first step removes the old one,
  // which leaves two against a limit of 1, so the second step picks r1, the older of the pair, and
  // meets the trigger.
  s.exec("INSERT INTO deleted_messages VALUES ('aged', " + std::to_string(now - 40 * 86400) + "), ('r1', " +
         std::to_string(now - 2) + "), ('r2', " + std::to_string(now - 1) + ")");
  s.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON deleted_messages WHEN old.id = 'r1'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto result = s.call("db_prune_deleted_ids", R"({"maxKeep":1})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "prune excess deleted IDs failed: refused");
  // "aged" is gone although the command failed: the two steps are separate statements with no
  // transaction around them.
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM (SELECT id FROM deleted_messages ORDER BY id)"), "r1,r2");

  // The new trigger refuses every deletion, but it runs per row and needs a row that matches.
  // Setting r2 to 5 makes it far older than thirty days, so the first step now has something to
  // delete and is the one that fails.
  s.exec(
      "DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE DELETE ON deleted_messages"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END; UPDATE deleted_messages SET deleted_at = 5 WHERE id = 'r2'");
  result = s.call("db_prune_deleted_ids", R"({"maxKeep":1})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "prune old deleted IDs failed: refused");
}

// A command issued after an earlier holder of the store failed inside must
// refuse without touching the store.
TEST(MessageCommands, PoisonedStoreRefusesWithoutTouchingIt) {
  TestStore s;
  s.ok("db_add_message", payload("m1", kAlice, kBob));
  try {
    // The lock is held by a local object, so the exception destroys it while the stack unwinds.
    // That is what marks the store as poisoned; releasing the lock normally would not reproduce
    // the situation.
    auto held = s.database().lock();
    ASSERT_TRUE(held.ok());
    throw std::runtime_error("failed while holding the store");
  } catch (const std::runtime_error&) {
  }
  // The list mixes an insert, a deletion, a read and two commands from outside the message group,
  // since the refusal comes from taking the lock and not from any single command.
  for (const auto& [command, args] :
       std::vector<std::pair<const char*, std::string>>{{"db_add_message", payload("m2", kAlice, kBob)},
                                                        {"db_clear_messages", "{}"},
                                                        {"db_get_all_messages", "{}"},
                                                        {"db_add_contact", R"({"peerId":"p","displayName":"d"})"},
                                                        {"db_apply_changes", R"({"changes":[]})"}}) {
    SCOPED_TRACE(command);
    auto result = s.call(command, args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "database lock failed: poisoned lock: another task failed inside");
  }
  // Read beside the poisoned lock: the store still holds exactly what it did.
  auto conn = testing::open_db((s.dir() / "tarnwick.db").string());
  // Finding just m1 rules out both writes: m2 was not added, and the clear did not delete. The
  // zero tombstones below show that the clear did not reach its first statement either.
  EXPECT_EQ(testing::query_text(conn, "SELECT group_concat(id) FROM messages"), "m1");
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM deleted_messages"), 0);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM contacts"), 0);
}

// The real program over standard input: results and errors exactly as the
// UI layer receives them.
TEST(MessageCommands, ThroughTheStdioBridge) {
  testing::TempDir dir;
  // One request per line, in an order that matters: the second repeats the first, and the mark
  // must be set before the read that shows it. Requests 7 and 8 differ in the id check. A
  // well-formed but unknown id counts 0, whereas "01" is refused although it is stored, because
  // the batch insists on full message ids. The single form in request 3 makes no such check and
  // accepts it.
  const std::string input = R"({"id":1,"command":"db_add_message","args":)" + payload("01", kAlice, kBob) + "}\n" +
                            R"({"id":2,"command":"db_add_message","args":)" + payload("01", kAlice, kBob) + "}\n" +
                            R"({"id":3,"command":"db_mark_delivered","args":{"id":"01","status":2}})" + "\n" +
                            R"({"id":4,"command":"db_get_messages_since","args":{"lastId":""}})" + "\n" +
                            R"({"id":5,"command":"db_add_message","args":{"message":{"id":"x"}}})" + "\n" +
                            R"({"id":6,"command":"db_prune_deleted_ids","args":{"maxKeep":50000}})" + "\n" +
                            R"({"id":7,"command":"db_mark_delivered_batch","args":{"ids":[")" + ulid(9) +
                            R"("],"status":2}})" + "\n" +
                            R"({"id":8,"command":"db_mark_delivered_batch","args":{"ids":["01"],"status":2}})" + "\n";
  // The data directory is passed through the environment, so the program works in the temporary
  // directory and not in a real profile.
  auto run = testing::run_binary({"--stdio"}, input, {{"TARNWICK_DATA_DIR", dir.path().string()}});
  // Requests 5 and 8 fail, and the exit code is still 0: a refused command is answered on its own
  // line and does not end the program.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"id":1,"result":true})"
      "\n"
      R"({"id":2,"result":false})"
      "\n"
      R"({"id":3,"result":null})"
      "\n"
      R"({"id":4,"result":[{"id":"01","senderPeerId":"aaaa","senderName":"n-aaaa","recipientPeerId":"bbbb",)"
      R"("body":"body 01","timestamp":1700000000123,"encrypted":false,"messageType":"text","replyTo":"",)"
      R"("edited":false,"editedAt":0,"deliveryStatus":2}]})"
      "\n"
      R"({"id":5,"error":"command db_add_message: invalid value for key message: missing field senderPeerId","code":"invalid_argument"})"
      "\n"
      R"({"id":6,"result":0})"
      "\n"
      R"({"id":7,"result":0})"
      "\n"
      R"({"id":8,"error":"command db_mark_delivered_batch: invalid value for key ids: item 0: not a message id","code":"invalid_argument"})"
      "\n");
}

}  // namespace
}  // namespace tarnwick::db
