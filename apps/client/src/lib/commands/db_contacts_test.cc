/*
 * Drives the contact, group, pinned-key, reaction and replication commands by name with JSON
 * arguments, then checks their replies and the rows they leave. Every case works on a TestStore of
 * its own, so a trigger or a dropped table cannot leak into the next one. Calls meant to succeed
 * go through ok, calls meant to fail through call, and exec, integer and text run SQL directly to
 * prepare or inspect the store. Clock values are checked against a lower bound and then set to 0,
 * so that whole replies can be compared as text, which also pins the order of the keys. Failures
 * are forced with triggers that abort a statement or with damaged tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/commands/db_test_store.h"

namespace tarnwick::db {
namespace {

using testing::TestStore;

// The calls follow one another on one store: a, b and c are added, then a again, so the expected
// order is b, c, a even when all of them fall within the same second.
TEST(ContactCommands, AddDefaultsReAddOrderStatusAndRemove) {
  TestStore s;
  s.ok("db_add_contact", R"({"peerId":"a","displayName":"Ann"})");
  s.ok("db_add_contact", R"({"peerId":"b","displayName":"Bo","status":"pending","direction":"incoming"})");
  // Explicit nulls must give the same defaults as the missing fields of the first call.
  s.ok("db_add_contact", R"({"peerId":"c","displayName":"Cy","status":null,"direction":null})");
  // Re-adding overwrites every column and moves the contact last.
  s.ok("db_add_contact", R"({"peerId":"a","displayName":"Anna","status":"blocked"})");
  s.ok("db_update_contact_status", R"({"peerId":"b","status":"accepted"})");
  // An unknown peer is no error and must not create a row; the count of three below would show
  // one.
  s.ok("db_update_contact_status", R"({"peerId":"nobody","status":"accepted"})");

  const Json contacts = s.ok("db_get_contacts");
  ASSERT_EQ(contacts.size(), 3U);
  const std::int64_t added = contacts[0]["addedAt"].get<std::int64_t>();
  EXPECT_GT(added, 1700000000);
  Json expected = Json::parse(R"([
    {"peerId":"b","displayName":"Bo","addedAt":0,"status":"accepted","direction":"incoming"},
    {"peerId":"c","displayName":"Cy","addedAt":0,"status":"accepted","direction":"outgoing"},
    {"peerId":"a","displayName":"Anna","addedAt":0,"status":"blocked","direction":"outgoing"}])");
  Json actual = contacts;
  // The real times vary from run to run, so they are levelled before the texts are compared.
  for (Json& row : actual) row["addedAt"] = 0;
  EXPECT_EQ(actual.dump(), expected.dump());

  // Contacts are ordered by the time they were added first of all.
  s.exec("UPDATE contacts SET added_at = added_at + 100 WHERE peer_id = 'b'");
  // b was first in the list. Moved 100 seconds ahead it comes last, at index 2, although its row
  // is older than that of a: the time outranks the insertion order.
  EXPECT_EQ(s.ok("db_get_contacts")[2]["peerId"], "b");

  // A message from a is stored so that the count after the removal can show that a contact's
  // messages outlive it.
  s.ok("db_add_message", R"({"message":{"id":"m","senderPeerId":"a","senderName":"A","recipientPeerId":"me",)"
                         R"("body":"x","timestamp":1}})");
  s.ok("db_remove_contact", R"({"peerId":"a"})");
  EXPECT_EQ(s.ok("db_get_contacts").size(), 2U);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 1);
}

TEST(ContactCommands, GroupsWithMembersAndKeys) {
  TestStore s;
  // p2 is listed twice and must end up as one membership.
  s.ok("db_create_group", R"({"id":"g1","name":"One","members":["p2","p1","p2"],"creatorPeerId":"p1"})");
  // A null creator and an empty member list are both valid; they come back as "" and [].
  s.ok("db_create_group", R"({"id":"g2","name":"Two","members":[],"creatorPeerId":null})");
  // An existing id keeps name, time and creator and only gains members.
  s.ok("db_create_group", R"({"id":"g1","name":"Renamed","members":["p3"],"creatorPeerId":"p9"})");
  s.ok("db_save_group_key", R"({"groupId":"g1","symmetricKey":"k1"})");
  s.ok("db_save_group_key", R"({"groupId":"g1","symmetricKey":"k1b"})");
  s.ok("db_save_group_key", R"({"groupId":"g2","symmetricKey":"k2"})");
  // A signed state is kept on its group only; a later one replaces it.
  s.ok("db_save_group_state", R"({"groupId":"g1","generation":1,"signature":"s1"})");
  s.ok("db_save_group_state", R"({"groupId":"g1","generation":3,"signature":"s3"})");
  // No group gx exists, so the update matches nothing. The count of two below shows that no group
  // was made for it.
  s.ok("db_save_group_state", R"({"groupId":"gx","generation":9,"signature":"sx"})");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM groups"), 2);

  Json groups = s.ok("db_get_groups");
  ASSERT_EQ(groups.size(), 2U);
  for (Json& g : groups) {
    EXPECT_GT(g["createdAt"].get<std::int64_t>(), 1700000000);
    g["createdAt"] = 0;
    // The member query gives no order, so the members are sorted before the comparison.
    auto members = g["members"].get<std::vector<std::string>>();
    std::sort(members.begin(), members.end());
    g["members"] = members;
  }
  // g1 keeps the name and creator of its first call, has p3 from the second and carries the later
  // state, 3 with "s3". g2 never had a state saved, so its 0 and "" are the column defaults.
  EXPECT_EQ(groups.dump(), R"([{"id":"g1","name":"One","createdAt":0,"members":["p1","p2","p3"],"creatorPeerId":"p1",)"
                           R"("stateGeneration":3,"stateSignature":"s3"},)"
                           R"({"id":"g2","name":"Two","createdAt":0,"members":[],"creatorPeerId":"",)"
                           R"("stateGeneration":0,"stateSignature":""}])");

  s.ok("db_remove_group_member", R"({"groupId":"g1","peerId":"p2"})");
  // Three members less p2 leaves two.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM group_members WHERE group_id = 'g1'"), 2);

  auto keys = s.ok("db_get_all_group_keys");
  // The key list has no fixed order either, so it is sorted by group. The expected "k1b" shows
  // that the second save replaced "k1".
  std::sort(keys.begin(), keys.end(), [](const Json& a, const Json& b) { return a["groupId"] < b["groupId"]; });
  EXPECT_EQ(keys.dump(), R"([{"groupId":"g1","symmetricKey":"k1b"},{"groupId":"g2","symmetricKey":"k2"}])");

  // Deleting a group takes its members and key, not its messages or reactions.
  s.ok("db_add_message", R"({"message":{"id":"m","senderPeerId":"p1","senderName":"P","recipientPeerId":"g1",)"
                         R"("body":"x","timestamp":1}})");
  // The reaction hangs on a message addressed to the group, so the counts after the deletion cover
  // both tables.
  s.ok("db_add_reaction", R"({"messageId":"m","emoji":"+1","peerId":"p1"})");
  s.ok("db_delete_group", R"({"id":"g1"})");
  EXPECT_EQ(s.ok("db_get_groups").size(), 1U);
  // Both tables are counted directly because the commands could not show leftovers here:
  // db_get_groups lists members only for groups that still exist.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM group_members WHERE group_id = 'g1'"), 0);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM group_keys WHERE group_id = 'g1'"), 0);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM message_reactions"), 1);
}

TEST(ContactCommands, CreateGroupStopsAtTheFirstFailingMember) {
  TestStore s;
  // The trigger refuses one peer id only, so the failure falls in the middle of the list, with one
  // member before it and one after.
  s.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON group_members WHEN new.peer_id = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto result = s.call("db_create_group", R"({"id":"g","name":"G","members":["ok","bad","later"]})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "add group member failed: refused");
  // The group was inserted before the members and is not taken back when one of them fails.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM groups"), 1);
  // Had the loop gone on past the failure, "later" would be in this text as well.
  EXPECT_EQ(s.text("SELECT group_concat(peer_id) FROM group_members"), "ok");
}

TEST(ContactCommands, PinnedKeys) {
  TestStore s;
  // Without a pinned key the reply is null and the call still succeeds.
  EXPECT_EQ(s.ok("db_get_known_key", R"({"peerId":"p"})"), Json(nullptr));
  // A name is never stored for a peer without a pinned key.
  s.ok("db_update_known_key_display_name", R"({"peerId":"p","displayName":"Pat"})");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM known_keys"), 0);

  s.ok("db_save_known_key", R"({"peerId":"p","x25519Public":"k1"})");
  s.ok("db_update_known_key_display_name", R"({"peerId":"p","displayName":"Pat"})");
  // Gives the two times known and different values, so that the next save shows which one it
  // keeps: firstSeen must still be 100, and lastSeen must leave 200 for the current time.
  s.exec("UPDATE known_keys SET first_seen = 100, last_seen = 200");
  s.ok("db_save_known_key", R"({"peerId":"p","x25519Public":"k2"})");
  const Json row = s.ok("db_get_known_key", R"({"peerId":"p"})");
  EXPECT_EQ(row["firstSeen"], 100);
  EXPECT_GT(row["lastSeen"].get<std::int64_t>(), 1700000000);
  Json shown = row;
  shown["lastSeen"] = 0;
  // The key is the new one, while the name saved before the re-pin is still there.
  EXPECT_EQ(shown.dump(), R"({"peerId":"p","x25519Public":"k2","firstSeen":100,"lastSeen":0,"displayName":"Pat"})");

  s.ok("db_save_known_key", R"({"peerId":"q","x25519Public":"kq"})");
  EXPECT_EQ(s.ok("db_get_all_known_keys").size(), 2U);
  s.ok("db_clear_known_keys");
  // An empty table gives an empty list, unlike the null of the single read.
  EXPECT_EQ(s.ok("db_get_all_known_keys"), Json::array());

  // The key column has no NOT NULL: a NULL peer id (from an older writer)
  // fails the read rather than coming back as text.
  s.exec("INSERT INTO known_keys VALUES (NULL, 'k', 1, 1, '')");
  auto bad = s.call("db_get_all_known_keys");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "row read failed: column 0 holds null, expected text");
}

TEST(ContactCommands, ReactionsAndReplicationProgress) {
  TestStore s;
  s.ok("db_add_reaction", R"({"messageId":"m","emoji":"+1","peerId":"p"})");
  // The same reaction again is ignored, and the "heart" below is a second one from the same peer:
  // three calls, two rows.
  s.ok("db_add_reaction", R"({"messageId":"m","emoji":"+1","peerId":"p"})");
  s.ok("db_add_reaction", R"({"messageId":"m","emoji":"heart","peerId":"p"})");
  EXPECT_EQ(s.ok("db_get_all_reactions").size(), 2U);
  s.ok("db_remove_reaction", R"({"messageId":"m","emoji":"+1","peerId":"p"})");
  EXPECT_EQ(s.ok("db_get_all_reactions").dump(), R"([{"messageId":"m","peerId":"p","emoji":"heart"}])");

  s.ok("db_save_cr_sync_state", R"({"peerId":"p","siteId":"AB","lastSeenVersion":4})");
  // A second save for the same peer replaces the site as well as the version, so one row is
  // expected below.
  s.ok("db_save_cr_sync_state", R"({"peerId":"p","siteId":"CD","lastSeenVersion":9})");
  EXPECT_EQ(s.ok("db_get_cr_sync_states").dump(), R"([{"peerId":"p","siteId":"CD","lastSeenVersion":9}])");
}

// Every write command reports its own prefix when its statement fails.
TEST(ContactCommands, WriteFailuresCarryTheirPrefix) {
  // trigger is the timing, event and table placed in the CREATE TRIGGER statement, and error is
  // the bare prefix, to which the loop adds the trigger's own message.
  struct Case {
    const char* trigger;
    const char* command;
    const char* args;
    const char* error;
  };
  // db_delete_group appears three times, once for each of its statements. Each case blocks a
  // different table, so the deletions before the blocked one go through and the later prefixes are
  // reached.
  const Case cases[] = {
      {"BEFORE INSERT ON contacts", "db_add_contact", R"({"peerId":"a","displayName":"A"})", "add contact failed: "},
      {"BEFORE DELETE ON contacts", "db_remove_contact", R"({"peerId":"x"})", "remove contact failed: "},
      {"BEFORE UPDATE ON contacts", "db_update_contact_status", R"({"peerId":"x","status":"s"})",
       "update contact status failed: "},
      {"BEFORE INSERT ON groups", "db_create_group", R"({"id":"g","name":"G","members":[]})", "create group failed: "},
      {"BEFORE DELETE ON group_members", "db_remove_group_member", R"({"groupId":"g0","peerId":"p"})",
       "remove group member failed: "},
      {"BEFORE DELETE ON group_members", "db_delete_group", R"({"id":"g0"})", "delete group members failed: "},
      {"BEFORE DELETE ON groups", "db_delete_group", R"({"id":"g0"})", "delete group failed: "},
      {"BEFORE DELETE ON group_keys", "db_delete_group", R"({"id":"g0"})", "delete group key failed: "},
      {"BEFORE UPDATE ON groups", "db_save_group_state", R"({"groupId":"g0","generation":1,"signature":"s"})",
       "save group state failed: "},
      {"BEFORE INSERT ON group_keys", "db_save_group_key", R"({"groupId":"g","symmetricKey":"k"})",
       "save group key failed: "},
      {"BEFORE INSERT ON known_keys", "db_save_known_key", R"({"peerId":"p","x25519Public":"k"})",
       "upsert known_key failed: "},
      {"BEFORE UPDATE ON known_keys", "db_update_known_key_display_name", R"({"peerId":"k0","displayName":"d"})",
       "update known_key display_name failed: "},
      {"BEFORE DELETE ON known_keys", "db_clear_known_keys", "{}", "clear known_keys failed: "},
      {"BEFORE INSERT ON message_reactions", "db_add_reaction", R"({"messageId":"m","emoji":"e","peerId":"p"})",
       "add reaction failed: "},
      {"BEFORE DELETE ON message_reactions", "db_remove_reaction", R"({"messageId":"m0","emoji":"e","peerId":"p"})",
       "remove reaction failed: "},
      {"BEFORE INSERT ON cr_sync_state", "db_save_cr_sync_state", R"({"peerId":"p","siteId":"s","lastSeenVersion":1})",
       "save cr sync state failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with " + c.trigger);
    TestStore s;
    // These triggers fire once per affected row. Without the rows seeded here, the update and
    // delete cases would match nothing, succeed and test nothing.
    s.exec(
        "INSERT INTO contacts (peer_id) VALUES ('x');"
        "INSERT INTO groups (id) VALUES ('g0'); INSERT INTO group_members VALUES ('g0', 'p');"
        "INSERT INTO group_keys VALUES ('g0', 'k'); INSERT INTO known_keys VALUES ('k0', 'k', 1, 1, '');"
        "INSERT INTO message_reactions VALUES ('m0', 'p', 'e');");
    // Created after the seeding, since a trigger on inserts would otherwise refuse the seed rows
    // too.
    s.exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto result = s.call(c.command, c.args);
    ASSERT_FALSE(result.ok());
    // The whole text must match: the prefix, then the database's message, with nothing between or
    // after them.
    EXPECT_EQ(result.error(), std::string(c.error) + "refused");
  }
}

TEST(ContactCommands, ReadFailuresCarryTheirPrefix) {
  struct Case {
    // SQL that damages the store before the command runs. Unlike in the write cases, error here is
    // the complete text.
    const char* setup;
    const char* command;
    const char* error;
  };
  // The cases that fail on members first insert a group, because the members are only queried for
  // groups that exist. One of them rebuilds group_members without column types: SQLite then keeps
  // 5 as an integer, where a TEXT column would turn it into "5" and the read would succeed.
  const Case cases[] = {
      {"DROP TABLE contacts", "db_get_contacts", "prepare failed: no such table: contacts"},
      {"DROP TABLE groups", "db_get_groups", "prepare failed: no such table: groups"},
      {"INSERT INTO groups (id) VALUES ('g'); DROP TABLE group_members", "db_get_groups",
       "prepare members failed: no such table: group_members"},
      {"INSERT INTO groups (id) VALUES ('g'); DROP TABLE group_members;"
       " CREATE TABLE group_members (group_id, peer_id); INSERT INTO group_members VALUES ('g', 5)",
       "db_get_groups", "collect members failed: column 0 holds integer, expected text"},
      {"DROP TABLE group_keys", "db_get_all_group_keys", "prepare failed: no such table: group_keys"},
      {"DROP TABLE known_keys", "db_get_known_key", "prepare failed: no such table: known_keys"},
      {"DROP TABLE message_reactions", "db_get_all_reactions", "prepare failed: no such table: message_reactions"},
      {"DROP TABLE cr_sync_state", "db_get_cr_sync_states", "prepare failed: no such table: cr_sync_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TestStore s;
    s.exec(c.setup);
    // One argument object serves all cases: db_get_known_key needs the peerId, and the other
    // commands do not read their arguments.
    auto result = s.call(c.command, R"({"peerId":"p"})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::db
