/*
 * Checks the text form of database values and the three replication commands against real stores.
 * The replication tests mostly follow one path: messages are written to store A, its feed is read
 * with `db_get_changes_since`, the list is handed to `db_apply_changes` on store B, and the rows
 * of both are compared byte for byte. Two tests take the same commands through the built program
 * over stdio, where only the data directory ties one run to another. Each test makes its own
 * stores or directories, so no state passes between tests, but within a test the order of the
 * calls decides which versions the feed holds.
 */
#include "lib/commands/db_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "lib/commands/db_test_store.h"

namespace tarnwick::db::sync {
namespace {

using testing::TestStore;

// Every column of every message with its storage class, in id order.
std::string messages_of(TestStore& s) {
  // `typeof` tells the integer 1 from the text '1', which `hex` alone would show as the same
  // bytes. `hex` also keeps an embedded NUL visible and gives empty text for NULL, so one NULL
  // column does not turn the whole `||` chain into NULL.
  std::string columns;
  for (const char* c : {"id", "sender_peer_id", "sender_name", "recipient_peer_id", "body", "timestamp", "encrypted",
                        "message_type", "reply_to", "edited", "edited_at", "delivered"}) {
    if (!columns.empty()) columns += " || ' ' || ";
    columns += std::string("typeof(") + c + ") || ':' || hex(" + c + ")";
  }
  return s.text("SELECT group_concat(r, char(10)) FROM (SELECT " + columns + " AS r FROM messages ORDER BY id)");
}

// Builds the arguments of `db_add_message`. The body goes through the JSON writer, so quotes,
// newlines and NUL bytes are escaped; `id` and `extra` are pasted in as they are. `extra` lands
// inside the message object after the timestamp, so it has to start with a comma, as in
// `,"encrypted":true`.
std::string message(const std::string& id, const std::string& body, const std::string& extra = "") {
  return R"({"message":{"id":")" + id +
         R"(","senderPeerId":"aaaa","senderName":"Ann","recipientPeerId":"bbbb",)"
         R"("body":)" +
         Json(body).dump() + R"(,"timestamp":1700000000123)" + extra + "}}";
}

std::string changes_arg(const Json& changes) { return Json{{"changes", changes}}.dump(); }

TEST(ValueLiterals, RoundTripEveryStorageClass) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::string literal;
  };
  // The pairs that are easy to confuse matter most: 3.0 keeps its ".0" so that it reads back as a
  // real, and the texts '42' and 'NULL' keep their quotes so that they do not become a number or
  // NULL. The text with a NUL gives its lengths explicitly: 5 bytes become 8, with two outer
  // quotes and one doubled inner quote.
  const Case cases[] = {
      {Null{}, "NULL"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-7}, "-7"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {3.0, "3.0"},
      {-0.1, "-0.1"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {inf, "9.0e999"},
      {-inf, "-9.0e999"},
      {Text{""}, "''"},
      {Text{"it's"}, "'it''s'"},
      {Text{"42"}, "'42'"},
      {Text{"NULL"}, "'NULL'"},
      {Text{std::string("a\0b'\n", 5)}, std::string("'a\0b''\n'", 8)},
      {Text{"\xc3\xbc\xe2\x9c\x93"}, "'\xc3\xbc\xe2\x9c\x93'"},
      {Blob{}, "X''"},
      {Blob{0x00, 0xff, 0x10}, "X'00FF10'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(encode_value(c.value), c.literal);
    auto decoded = decode_value(c.literal);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Comparing variants also compares which alternative is held, so a value that came back with
    // another storage class fails here even if it looks the same.
    EXPECT_EQ(*decoded, c.value);
  }
  // Either case is read for hex and the blob prefix.
  EXPECT_EQ(*decode_value("x'0aBc'"), Value(Blob{0x0a, 0xbc}));
}

TEST(ValueLiterals, RefuseWhatIsNoLiteral) {
  // Numbers out of range are refused, not rounded: 9223372036854775808 is one above the largest
  // 64-bit integer, and 1e999 is no accepted spelling of infinity although 9.0e999 is. Unlike the
  // blob prefix, NULL is read in upper case only.
  const char* bad[] = {"",      "abc", "'open", "'a'b'", "X'0'", "X'zz'", "1.2.3", "+1", "0x10", "9223372036854775808",
                       "1e999", "inf", "nan",   " 1",    "1 ",   "null",  "X'00",  "--1"};
  for (const char* literal : bad) {
    EXPECT_FALSE(decode_value(literal).ok()) << literal;
  }
}

// The core exchange: what one store reports, merged into another, gives
// the same rows there, with every column's type.
TEST(Replication, ChangesFromOneStoreReproduceItsMessagesOnAnother) {
  // `true` gives the store the replication extension; with `false` its function and its feed table
  // do not exist, as the last test shows.
  TestStore a(true);
  TestStore b(true);
  a.ok("db_add_message", message("01A", "plain"));
  a.ok("db_add_message",
       message("01B", "it's \"quoted\" and \xc3\xbcnicode\n", R"(,"encrypted":true,"replyTo":"01A")"));
  // The explicit length keeps the bytes after the NUL; without it the string would end at "nul".
  a.ok("db_add_message", message("01C", std::string("nul\0inside", 10), R"(,"messageType":"file-offer")"));
  a.ok("db_add_message", message("01D", "to be deleted"));
  a.ok("db_edit_message", R"({"id":"01A","newBody":"edited","encrypted":false,"editedAt":1700000009999})");
  a.ok("db_mark_delivered", R"({"id":"01B","status":3})");
  a.ok("db_delete_single_message", R"({"id":"01D"})");

  const std::string site_a = a.ok("db_get_site_id").get<std::string>();
  const std::string site_b = b.ok("db_get_site_id").get<std::string>();
  // 32 hex digits are a 16-byte site id.
  EXPECT_EQ(site_a.size(), 32U);
  EXPECT_NE(site_a, site_b);
  EXPECT_EQ(site_a, a.text("SELECT hex(crsql_site_id())"));

  // Versions above 0 are asked for, which is the whole feed of A; B's site id filters out nothing
  // yet, as A has merged nothing from B.
  const Json changes = a.ok("db_get_changes_since", R"({"peerSiteId":")" + site_b + R"(","sinceVersion":0})");
  ASSERT_FALSE(changes.empty());
  for (const Json& change : changes) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : change.items()) keys.push_back(key);
    // The order counts too: the JSON object keeps its keys in the order in which
    // `db_get_changes_since` sets them.
    EXPECT_EQ(keys, (std::vector<std::string>{"table", "pk", "cid", "val", "colVersion", "dbVersion", "siteId", "cl",
                                              "seq"}));
    EXPECT_TRUE(change["val"].is_string() || change["val"].is_null()) << change.dump();
    EXPECT_EQ(change["siteId"], site_a);
  }

  const std::int64_t version = b.ok("db_apply_changes", changes_arg(changes)).get<std::int64_t>();
  EXPECT_EQ(messages_of(b), messages_of(a));
  // Equality with A would also hold if both stores had the same wrong types, so the integer
  // columns are checked on their own. All three rows give the same text, so the order in which
  // `group_concat` meets them does not matter.
  EXPECT_EQ(b.text("SELECT group_concat(typeof(timestamp) || typeof(encrypted) || typeof(edited) || typeof(edited_at)"
                   " || typeof(delivered)) FROM messages"),
            "integerintegerintegerintegerinteger,integerintegerintegerintegerinteger,"
            "integerintegerintegerintegerinteger");
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM messages WHERE id = '01D'"), 0);

  // Applying the same list again leaves the rows as they were.
  const std::int64_t again = b.ok("db_apply_changes", changes_arg(changes)).get<std::int64_t>();
  EXPECT_GE(again, version);
  EXPECT_EQ(messages_of(b), messages_of(a));

  // Nothing that came from A is sent back to A, whatever the version.
  const Json back = b.ok("db_get_changes_since", R"({"peerSiteId":")" + site_a + R"(","sinceVersion":0})");
  // Merged changes keep A's site id in B's feed, so `site_id != unhex(?2)` drops each of them,
  // even from version 0.
  EXPECT_EQ(back, Json::array());
  // A peer site id in lower case is the same site.
  std::string lower = site_a;
  // The cast to unsigned char is needed because `tolower` is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(b.ok("db_get_changes_since", R"({"peerSiteId":")" + lower + R"(","sinceVersion":0})"), Json::array());

  // B's own edits do go to A, and come back to A's rows.
  b.ok("db_mark_delivered", R"({"id":"01A","status":2})");
  // Version 0 again covers the whole feed, yet one change is left: the delivery status just set is
  // the only one that carries B's site id. Its value is the literal text "2", not a JSON number.
  const Json from_b = b.ok("db_get_changes_since", R"({"peerSiteId":")" + site_a + R"(","sinceVersion":0})");
  ASSERT_EQ(from_b.size(), 1U);
  EXPECT_EQ(from_b[0]["siteId"], site_b);
  EXPECT_EQ(from_b[0]["cid"], "delivered");
  EXPECT_EQ(from_b[0]["val"], "2");
  a.ok("db_apply_changes", changes_arg(from_b));
  EXPECT_EQ(messages_of(a), messages_of(b));

  // Asking from the current version gives nothing new.
  const std::int64_t current = a.integer("SELECT MAX(db_version) FROM crsql_changes");
  // Without `sinceSeq` the bound is strict (`db_version > ?1`), so the highest version itself is
  // left out.
  EXPECT_EQ(a.ok("db_get_changes_since",
                 R"({"peerSiteId":")" + site_b + R"(","sinceVersion":)" + std::to_string(current) + "}"),
            Json::array());
  // A peer site id that is not hex matches no site: nothing is returned.
  EXPECT_EQ(a.ok("db_get_changes_since", R"({"peerSiteId":"not hex","sinceVersion":0})"), Json::array());
}

// Reads A's changes for `peer_site` page by page, each from the cursor of
// the last change before it, and checks every page against `limit`.
Json read_in_pages(TestStore& a, const std::string& peer_site, std::int64_t limit) {
  Json all = Json::array();
  // The first page has no `sinceSeq` and so uses the strict version bound; later pages send both
  // parts of the cursor.
  std::string cursor = R"("sinceVersion":0)";
  for (int pages = 0;; ++pages) {
    // The cap ends the loop if the cursor stops advancing. A fatal ASSERT cannot be used here,
    // since it needs a function returning void, hence the check and the separate return.
    EXPECT_LT(pages, 1000) << "paging does not end";
    if (pages >= 1000) return all;
    const Json page = a.ok("db_get_changes_since", R"({"peerSiteId":")" + peer_site + R"(",)" + cursor +
                                                       R"(,"limit":)" + std::to_string(limit) + "}");
    for (const Json& change : page) all.push_back(change);
    // A last page that is exactly full does not end the loop; the next call then returns an empty
    // page, which does. With a limit of at least 1 this also keeps `page.back()` below from
    // running on an empty page.
    if (std::cmp_less(page.size(), limit)) return all;
    // Past the limit only to finish the last change's (version, seq) pair.
    for (std::size_t i = static_cast<std::size_t>(limit); i < page.size(); ++i) {
      // `page[limit - 1]` is the change that filled the page; whatever follows it must share its
      // pair. With limit 2 and pairs (5,0), (5,1), (5,1), (5,2) the page holds three changes and
      // stops before (5,2).
      EXPECT_EQ(page[i]["dbVersion"], page[limit - 1]["dbVersion"]);
      EXPECT_EQ(page[i]["seq"], page[limit - 1]["seq"]);
    }
    const Json& last = page.back();
    cursor = R"("sinceVersion":)" + last["dbVersion"].dump() + R"(,"sinceSeq":)" + last["seq"].dump();
  }
}

TEST(Replication, ChangesComeInPagesThatTogetherAreTheWholeFeed) {
  // B merges A's changes in one call: they all get one version on B, while
  // keeping the seq they had on A, so B's feed has changes sharing both
  // version and seq. C is the device that reads B's feed.
  TestStore a(true);
  TestStore b(true);
  for (int i = 0; i < 6; ++i) a.ok("db_add_message", message("01A" + std::to_string(i), "body " + std::to_string(i)));
  const std::string site_a = a.ok("db_get_site_id").get<std::string>();
  const std::string site_b = b.ok("db_get_site_id").get<std::string>();
  b.ok("db_add_message", message("01B0", "written on B"));
  // "00" is valid hex for a single byte, so it equals no 16-byte site id and the filter keeps all
  // changes.
  b.ok("db_apply_changes", changes_arg(a.ok("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0})")));
  b.ok("db_add_message", message("01B1", "written on B after the merge"));
  // Guards the setup: without changes that share a version and a seq, the paging checks below
  // would pass without testing the case they are for.
  ASSERT_GT(b.integer("SELECT COUNT(*) FROM (SELECT db_version, seq FROM crsql_changes GROUP BY db_version, seq"
                      " HAVING COUNT(*) > 1)"),
            0);

  // Read in one call without a limit, this is the reference the joined pages must equal, with
  // nothing lost, repeated or reordered.
  const Json whole = b.ok("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0})");
  for (const std::int64_t limit : {1, 2, 5, 11, 1000}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(read_in_pages(b, "00", limit), whole);
  }
  // The site filter applies to every page: A is never sent its own changes.
  for (const Json& change : read_in_pages(b, site_a, 3)) EXPECT_EQ(change["siteId"], site_b);

  // A cursor inside a version gives the rest of it and what follows.
  const std::int64_t version = whole[3]["dbVersion"].get<std::int64_t>();
  // A seq of -1 lies below those in the feed, so the whole version is included. If the version is
  // 4, "at least 4 and seq above -1" selects the same changes as "above 3", which the second call
  // asks for.
  const Json rest = b.ok("db_get_changes_since",
                         R"({"peerSiteId":"00","sinceVersion":)" + std::to_string(version) + R"(,"sinceSeq":-1})");
  const Json later =
      b.ok("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":)" + std::to_string(version - 1) + "}");
  EXPECT_EQ(rest, later);

  auto refused = b.call("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0,"limit":0})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to query changes: limit must be at least 1");
}

TEST(Replication, TombstonedMessagesStayDeletedAndEmptyListsStillClean) {
  TestStore a(true);
  TestStore b(true);
  a.ok("db_add_message", message("01A", "keep"));
  a.ok("db_add_message", message("01B", "deleted on b"));
  const std::string site_b = b.ok("db_get_site_id").get<std::string>();
  const Json changes = a.ok("db_get_changes_since", R"({"peerSiteId":")" + site_b + R"(","sinceVersion":0})");

  // The tombstone is in place before the merge, so 01B is first merged by the apply and then
  // removed by its clean-up.
  b.exec("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01B', 1)");
  const std::int64_t version = b.ok("db_apply_changes", changes_arg(changes)).get<std::int64_t>();
  EXPECT_EQ(b.text("SELECT group_concat(id) FROM messages"), "01A");
  // The command reads the version after the clean-up, so the answer matches the feed as the call
  // leaves it.
  EXPECT_EQ(version, b.integer("SELECT MAX(db_version) FROM crsql_changes"));

  // A message that came back while the clean-up could not run is removed
  // by the next apply, even an empty one.
  b.exec("INSERT INTO messages (id) VALUES ('01C'); INSERT INTO deleted_messages (id) VALUES ('01C')");
  // The clean-up does not depend on the list: with no changes the transaction is empty and the
  // DELETE still runs.
  b.ok("db_apply_changes", R"({"changes":[]})");
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM messages WHERE id = '01C'"), 0);

  // An empty feed reports version 0.
  TestStore empty(true);
  // MAX over no rows is NULL, which COALESCE turns into 0.
  EXPECT_EQ(empty.ok("db_apply_changes", R"({"changes":[]})"), Json(0));
}

TEST(Replication, AChangeWithoutValueAppliesNull) {
  TestStore a(true);
  TestStore b(true);
  for (TestStore* s : {&a, &b}) {
    // `note` has no declared type, so SQLite keeps each value's own storage class. Both stores
    // must register the table, because the extension refuses changes for a table it does not
    // replicate.
    s->exec("CREATE TABLE notes (id TEXT NOT NULL PRIMARY KEY, note); SELECT crsql_as_crr('notes');");
  }
  a.exec("INSERT INTO notes VALUES ('n1', 'text'), ('n2', 2.5), ('n3', X'0102')");
  const Json changes = a.ok("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0})");
  // One change per row, as `note` is the only column besides the key.
  ASSERT_EQ(changes.size(), 3U);
  EXPECT_EQ(changes[1]["val"], "2.5");
  EXPECT_EQ(changes[2]["val"], "X'0102'");
  Json stripped = changes;
  // An absent `val` and a null one take the same path: the optional field is empty and the change
  // keeps its default value, which binds as NULL. The third change stays whole to show that its
  // neighbours do not affect it.
  stripped[0].erase("val");
  stripped[1]["val"] = nullptr;
  b.ok("db_apply_changes", changes_arg(stripped));
  EXPECT_EQ(b.text("SELECT group_concat(id || '=' || typeof(note), ' ') FROM (SELECT * FROM notes ORDER BY id)"),
            "n1=null n2=null n3=blob");
  EXPECT_EQ(b.text("SELECT hex(note) FROM notes WHERE id = 'n3'"), "0102");
}

TEST(Replication, BadChangesAreRefusedBeforeAnythingIsMerged) {
  TestStore a(true);
  TestStore b(true);
  a.ok("db_add_message", message("01A", "x"));
  const Json good = a.ok("db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0})");
  // The cases damage the second change only. The first stays valid, so an early merge would show
  // up as a row.
  ASSERT_GE(good.size(), 2U);

  struct Case {
    const char* field;
    Json value;  // null: remove the field
    const char* error;
  };
  // The packed keys fail at different points of the check. In X'010C41' there is one column; 0C
  // means type 4 with a one-byte length, and that length, 41, asks for 65 bytes where none are
  // left. In X'01050505' the one column is a null that ends after the second byte, so two bytes
  // are left over.
  const Case cases[] = {
      {"pk", nullptr, "item 1: missing field pk"},
      {"table", 5, "item 1: field table: expected text"},
      {"cl", "1", "item 1: field cl: expected integer"},
      {"seq", 1.5, "item 1: field seq: expected integer"},
      {"pk", "X'0'", "item 1: field pk: invalid blob literal: odd length 1"},
      {"pk", "01x", "item 1: field pk: not a value literal: 01x"},
      // Packed keys the extension would read past their end, or that end early or late.
      {"pk", "X'0465644320'", "item 1: field pk: not a packed key"},
      {"pk", "X'010C41'", "item 1: field pk: not a packed key"},
      {"pk", "X'0109'", "item 1: field pk: not a packed key"},
      {"pk", "X'01050505'", "item 1: field pk: not a packed key"},
      {"pk", "X'00'", "item 1: field pk: not a packed key"},
      {"pk", "X''", "item 1: field pk: not a packed key"},
      // Keys of other types reach the same unpacking.
      {"pk", "'text key'", "item 1: field pk: not a packed key"},
      {"pk", "'\x01\x09'", "item 1: field pk: not a packed key"},
      {"pk", "7", "item 1: field pk: not a packed key"},
      {"pk", "1.5", "item 1: field pk: not a packed key"},
      {"pk", "NULL", "item 1: field pk: not a packed key"},
      {"val", "unquoted", "item 1: field val: not a value literal: unquoted"},
      {"val", 7, "item 1: field val: expected text"},
      {"siteId", "zz", "item 1: field siteId: invalid character 'z' at position 0"},
      {"siteId", "", "item 1: field siteId: empty"},
      {"dbVersion", nullptr, "item 1: missing field dbVersion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    Json changes = good;
    if (c.value.is_null()) {
      changes[1].erase(c.field);
    } else {
      changes[1][c.field] = c.value;
    }
    auto result = b.call("db_apply_changes", changes_arg(changes));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("command db_apply_changes: invalid value for key changes: ") + c.error);
    // All items are decoded before the store is locked, so the valid first item is not merged
    // either. This also leaves `b` empty for the next case.
    EXPECT_EQ(b.integer("SELECT COUNT(*) FROM messages"), 0);
  }

  // A change the extension itself refuses stops the call; earlier changes
  // stay merged.
  Json refused = good;
  // Field checks only ask that the table name is text, so this change passes them and fails at the
  // insert, after the first one has been merged.
  refused[1]["table"] = "no_such_table";  // a table the extension does not replicate
  auto result = b.call("db_apply_changes", changes_arg(refused));
  ASSERT_FALSE(result.ok());
  // `rfind` with position 0 tests for a prefix; the rest of the message is the underlying error
  // text and is not pinned down.
  EXPECT_EQ(result.error().rfind("failed to apply change: ", 0), 0U) << result.error();
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM messages"), 1);
  // The call's transaction is over: a new one can start.
  b.exec("BEGIN; COMMIT;");
}

TEST(Replication, SiteIdIsStableAcrossRestarts) {
  testing::TempDir dir;
  const std::string input = R"({"id":1,"command":"db_get_site_id"})"
                            "\n";
  // Both runs share one data directory, so the second opens the store the first one created.
  const std::map<std::string, std::optional<std::string>> env{{"TARNWICK_DATA_DIR", dir.path().string()}};
  auto first = testing::run_binary({"--stdio"}, input, env);
  auto second = testing::run_binary({"--stdio"}, input, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json reply = Json::parse(first.out);
  // Two identical error replies would also compare equal below, so the first reply must hold an
  // actual id.
  ASSERT_TRUE(reply["result"].is_string()) << first.out;
  EXPECT_EQ(first.out, second.out);
}

// Two real programs: the changes one prints are merged by the other.
TEST(Replication, BetweenTwoProgramsOverStdio) {
  testing::TempDir dir_a;
  testing::TempDir dir_b;
  // The requests are answered in order within one run, so the feed read by request 3 already holds
  // the message and its delivery status, and request 4 gives the list B must end up with.
  auto a =
      testing::run_binary({"--stdio"},
                          R"({"id":1,"command":"db_add_message","args":)" + message("01A", "hello") + "}\n" +
                              R"({"id":2,"command":"db_mark_delivered","args":{"id":"01A","status":1}})"
                              "\n"
                              R"({"id":3,"command":"db_get_changes_since","args":{"peerSiteId":"00","sinceVersion":0}})"
                              "\n"
                              R"({"id":4,"command":"db_get_all_messages"})"
                              "\n",
                          {{"TARNWICK_DATA_DIR", dir_a.path().string()}});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  std::vector<Json> replies;
  std::istringstream lines(a.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  ASSERT_EQ(replies.size(), 4U) << a.out;

  // The reply's result goes into the arguments unchanged: what one command returns is what the
  // other accepts, with no conversion between them.
  auto b = testing::run_binary(
      {"--stdio"},
      Json{{"id", 1}, {"command", "db_apply_changes"}, {"args", {{"changes", replies[2]["result"]}}}}.dump() +
          "\n"
          R"({"id":2,"command":"db_get_all_messages"})"
          "\n",
      {{"TARNWICK_DATA_DIR", dir_b.path().string()}});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  std::istringstream b_lines(b.out);
  std::string applied;
  std::string all;
  std::getline(b_lines, applied);
  std::getline(b_lines, all);
  EXPECT_TRUE(Json::parse(applied)["result"].is_number_integer()) << applied;
  EXPECT_EQ(Json::parse(all)["result"], replies[3]["result"]);
  // The status set by A's second request shows that a later update travels as well, not only the
  // new message.
  EXPECT_EQ(Json::parse(all)["result"][0]["deliveryStatus"], 1);
}

TEST(Replication, WithoutTheExtensionEachCommandFails) {
  TestStore s(false);
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Each command already fails when it prepares its first statement. The empty change list fails
  // too, because the insert is prepared before the list is walked.
  const Case cases[] = {
      {"db_get_site_id", "{}", "failed to prepare site_id query: no such function: crsql_site_id"},
      {"db_get_changes_since", R"({"peerSiteId":"00","sinceVersion":0})",
       "failed to prepare changes query: no such table: crsql_changes"},
      {"db_apply_changes", R"({"changes":[]})", "failed to prepare apply changes: no such table: crsql_changes"},
  };
  for (const Case& c : cases) {
    auto result = s.call(c.command, c.args);
    ASSERT_FALSE(result.ok()) << c.command;
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::db::sync
