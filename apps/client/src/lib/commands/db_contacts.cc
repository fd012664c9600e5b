// Contacts, groups with members and keys, pinned peer keys, reactions and
// per-device replication progress: one short statement (or a fixed short
// sequence) per command.
#include <string>

#include "lib/commands/db.h"
#include "lib/commands/db_support.h"

namespace tarnwick::db::commands {
namespace {

using support::execute;
using support::fail;
using support::null_on;
using support::query_list;
using support::RowReader;
using support::with_store;

// The column numbers follow the select list of db_get_contacts, so a column moved there must move
// here too: most are text, and a swap between two text columns would put values under the wrong
// keys without an error. Keys go out in the order they are assigned.
Json read_contact(RowReader& r) {
  Json row = Json::object();
  row["peerId"] = r.text(0);
  row["displayName"] = r.text(1);
  row["addedAt"] = r.int64(2);
  row["status"] = r.text(3);
  row["direction"] = r.text(4);
  return row;
}

// Serves both reads of known_keys. The positions are those of kKnownKeyColumns, not of the table
// itself.
Json read_known_key(RowReader& r) {
  Json row = Json::object();
  row["peerId"] = r.text(0);
  row["x25519Public"] = r.text(1);
  row["firstSeen"] = r.int64(2);
  row["lastSeen"] = r.int64(3);
  row["displayName"] = r.text(4);
  return row;
}

// One select list for both pinned-key reads, so that the positions in read_known_key hold for
// either. A new column belongs at the end, or the later positions shift.
constexpr const char* kKnownKeyColumns = "peer_id, x25519_public, first_seen, last_seen, display_name";

}  // namespace

// ---- Contacts ----

Result<Json> db_add_contact(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  const std::string name = args.text("displayName");
  // A null argument takes the default just as a missing one does.
  const std::string status = args.opt_text("status").value_or("accepted");
  const std::string direction = args.opt_text("direction").value_or("outgoing");
  // REPLACE drops the old row and writes a new one, so nothing of the earlier contact survives.
  // Re-adding an "incoming" contact without a direction makes it "outgoing" again, with a new
  // added_at.
  return support::change(ctx, "add contact failed: ",
                         "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at, status, direction)"
                         " VALUES (?1, ?2, ?3, ?4, ?5)",
                         peer, name, support::now_seconds(ctx), status, direction);
}

Result<Json> db_get_contacts(const Args&, Context& ctx) {
  // Replacing a row gives it a new rowid, so a contact re-added within the
  // same second as others still sorts after them.
  return with_store(ctx, [&](Connection& conn) {
    return query_list(conn,
                      "SELECT peer_id, display_name, added_at, status, direction FROM contacts"
                      " ORDER BY added_at ASC, rowid ASC",
                      read_contact);
  });
}

// The statement names the contacts table alone: the peer's messages, pinned key and group
// memberships are not part of it. A peer without a contact row matches nothing, which is no SQL
// failure.
Result<Json> db_remove_contact(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  return support::change(ctx, "remove contact failed: ", "DELETE FROM contacts WHERE peer_id = ?1", peer);
}

Result<Json> db_update_contact_status(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  const std::string status = args.text("status");
  // The values bind by number, not by their place in the text: peer is ?1 although ?2 comes first
  // in the statement.
  return support::change(ctx, "update contact status failed: ", "UPDATE contacts SET status = ?2 WHERE peer_id = ?1",
                         peer, status);
}

// ---- Groups and group keys ----

Result<Json> db_create_group(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  const std::string name = args.text("name");
  const std::vector<std::string> members = args.text_list("members");
  // A group without a creator stores empty text, never NULL, because db_get_groups reads the
  // column as text and would fail on a NULL.
  const std::string creator = args.opt_text("creatorPeerId").value_or("");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // With OR IGNORE an existing id counts as success and the call goes on to the members.
    // Creating "g1" again as "Renamed" with member p3 keeps the old name, time and creator and
    // only adds p3.
    auto created =
        execute(conn, "create group failed: ",
                "INSERT OR IGNORE INTO groups (id, name, created_at, creator_peer_id) VALUES (?1, ?2, ?3, ?4)", id,
                name, support::now_seconds(ctx), creator);
    if (!created) return std::move(created).take_error();
    // A repeated member is ignored, so ["p2","p1","p2"] gives two rows. If a member fails, the
    // group and the members before it stay stored; calling again with the same arguments is a
    // valid way to finish, since rows already present are skipped. The tuple only refers to id and
    // member, and both outlive the statement that uses them.
    return support::run_each(conn, "INSERT OR IGNORE INTO group_members (group_id, peer_id) VALUES (?1, ?2)",
                             "add group member failed: ", "add group member failed: ", members,
                             [&](const std::string& member) { return std::tie(id, member); });
  });
}

Result<Json> db_get_groups(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // All groups are read first and the members are filled in afterwards, group by group, under
    // the same lock, so no other command can change the memberships in between.
    auto groups =
        query_list(conn,
                   "SELECT id, name, created_at, creator_peer_id, state_generation, state_signature FROM groups "
                   "ORDER BY created_at ASC, rowid ASC",
                   [](RowReader& r) {
                     Json row = Json::object();
                     row["id"] = r.text(0);
                     row["name"] = r.text(1);
                     row["createdAt"] = r.int64(2);
                     // The empty array holds the place of "members" between "createdAt" and
                     // "creatorPeerId" until the loop below fills it. It also makes a group
                     // without members go out as [] rather than null.
                     row["members"] = Json::array();
                     row["creatorPeerId"] = r.text(3);
                     row["stateGeneration"] = r.int64(4);
                     row["stateSignature"] = r.text(5);
                     return row;
                   });
    if (!groups) return groups;
    for (Json& group : *groups) {
      // Prepared once per group, so the membership table is not touched at all when there are no
      // groups.
      auto stmt = conn.prepare("SELECT peer_id FROM group_members WHERE group_id = ?1");
      if (!stmt) return fail("prepare members failed: ", stmt.error());
      support::bind_all(*stmt, group["id"].get_ref<const std::string&>());
      // The key already exists, so this lookup adds nothing to the object and the id bound above
      // stays where it is.
      Json& members = group["members"];
      // Tells a query that fails on its first step ("query members failed: ") from one that breaks
      // after it has started ("collect members failed: ").
      bool first = true;
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(first ? "query members failed: " : "collect members failed: ", row.error());
        first = false;
        // A step has three outcomes: an error, handled above, true for a row, and false at the
        // end. A group without members ends here on the first step.
        if (!*row) break;
        RowReader reader(*stmt);
        Json member = reader.text(0);
        // The reader keeps a type mismatch in its status instead of returning it from text(), so
        // the status must be checked before the value is used. One bad member fails the whole
        // command; no partial list goes out.
        if (auto s = reader.status(); !s) return fail("collect members failed: ", s.error());
        members.push_back(std::move(member));
      }
    }
    return groups;
  });
}

Result<Json> db_delete_group(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // Each statement commits on its own. If the key deletion fails, the members and the group are
    // already gone; repeating the call reaches the key again, because deleting nothing is no
    // failure.
    auto members = execute(conn, "delete group members failed: ", "DELETE FROM group_members WHERE group_id = ?1", id);
    if (!members) return std::move(members).take_error();
    auto group = execute(conn, "delete group failed: ", "DELETE FROM groups WHERE id = ?1", id);
    if (!group) return std::move(group).take_error();
    return null_on(execute(conn, "delete group key failed: ", "DELETE FROM group_keys WHERE group_id = ?1", id));
  });
}

Result<Json> db_remove_group_member(const Args& args, Context& ctx) {
  const std::string group = args.text("groupId");
  const std::string peer = args.text("peerId");
  return support::change(ctx, "remove group member failed: ",
                         "DELETE FROM group_members WHERE group_id = ?1 AND peer_id = ?2", group, peer);
}

Result<Json> db_save_group_state(const Args& args, Context& ctx) {
  const std::string group = args.text("groupId");
  const std::int64_t generation = args.integer("generation");
  const std::string signature = args.text("signature");
  // Generation and signature change in one statement, so neither is ever stored without the other
  // from the same call.
  return support::change(
      ctx, "save group state failed: ", "UPDATE groups SET state_generation = ?2, state_signature = ?3 WHERE id = ?1",
      group, generation, signature);
}

Result<Json> db_save_group_key(const Args& args, Context& ctx) {
  const std::string group = args.text("groupId");
  const std::string key = args.text("symmetricKey");
  // A group has one key: saving "k1" and then "k1b" leaves only "k1b".
  return support::change(ctx, "save group key failed: ",
                         "INSERT OR REPLACE INTO group_keys (group_id, symmetric_key) VALUES (?1, ?2)", group, key);
}

Result<Json> db_get_all_group_keys(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    // There is no ORDER BY, so callers must not rely on the order of the rows.
    return query_list(conn, "SELECT group_id, symmetric_key FROM group_keys", [](RowReader& r) {
      Json row = Json::object();
      row["groupId"] = r.text(0);
      row["symmetricKey"] = r.text(1);
      return row;
    });
  });
}

// ---- Pinned keys ----

Result<Json> db_save_known_key(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  const std::string key = args.text("x25519Public");
  return with_store(ctx, [&](Connection& conn) {
    // ?3 is used twice, so a new pin starts with equal first and last times. On a conflict only
    // the key and last_seen are set; INSERT OR REPLACE would lose first_seen and the display name.
    // With stored times 100 and 200, re-pinning keeps 100 and changes 200 to now.
    return null_on(
        execute(conn, "upsert known_key failed: ",
                "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)"
                " ON CONFLICT(peer_id) DO UPDATE SET x25519_public = excluded.x25519_public,"
                " last_seen = excluded.last_seen",
                peer, key, support::now_seconds(ctx)));
  });
}

Result<Json> db_get_known_key(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // peer_id is the conflict target of the upsert above and therefore unique, so the list has at
    // most one row.
    auto rows = query_list(conn, std::string("SELECT ") + kKnownKeyColumns + " FROM known_keys WHERE peer_id = ?1",
                           read_known_key, peer);
    if (!rows) return rows;
    // A peer without a key is a successful null, which callers can tell from a failed read.
    if (rows->empty()) return Json(nullptr);
    return Json(std::move((*rows)[0]));
  });
}

Result<Json> db_get_all_known_keys(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    // One row with an unexpected type, such as a NULL peer_id, fails the whole list.
    return query_list(conn, std::string("SELECT ") + kKnownKeyColumns + " FROM known_keys", read_known_key);
  });
}

Result<Json> db_update_known_key_display_name(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  const std::string name = args.text("displayName");
  // This name sits beside the pinned key and is separate from the contact's displayName, which the
  // statement leaves alone.
  return support::change(ctx, "update known_key display_name failed: ",
                         "UPDATE known_keys SET display_name = ?2 WHERE peer_id = ?1", peer, name);
}

Result<Json> db_clear_known_keys(const Args&, Context& ctx) {
  // First-seen times and names go with the keys, so a peer pinned afterwards starts with a new
  // firstSeen.
  return support::change(ctx, "clear known_keys failed: ", "DELETE FROM known_keys");
}

// ---- Reactions ----

Result<Json> db_add_reaction(const Args& args, Context& ctx) {
  const std::string message = args.text("messageId");
  const std::string emoji = args.text("emoji");
  const std::string peer = args.text("peerId");
  // The binding order is message, peer, emoji, unlike the order in which the arguments are read
  // above. All three are text, so a swap would compile and store wrong rows. Repeating a reaction
  // adds nothing, while another emoji from the same peer adds a row.
  return support::change(ctx, "add reaction failed: ",
                         "INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) VALUES (?1, ?2, ?3)",
                         message, peer, emoji);
}

Result<Json> db_remove_reaction(const Args& args, Context& ctx) {
  const std::string message = args.text("messageId");
  const std::string emoji = args.text("emoji");
  const std::string peer = args.text("peerId");
  // All three values must match, so the peer's other reactions to the message stay.
  return support::change(ctx, "remove reaction failed: ",
                         "DELETE FROM message_reactions WHERE message_id = ?1 AND peer_id = ?2 AND emoji = ?3", message,
                         peer, emoji);
}

Result<Json> db_get_all_reactions(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    return query_list(conn, "SELECT message_id, peer_id, emoji FROM message_reactions", [](RowReader& r) {
      Json row = Json::object();
      row["messageId"] = r.text(0);
      row["peerId"] = r.text(1);
      row["emoji"] = r.text(2);
      return row;
    });
  });
}

// ---- Replication progress ----

Result<Json> db_save_cr_sync_state(const Args& args, Context& ctx) {
  const std::string peer = args.text("peerId");
  const std::string site = args.text("siteId");
  const std::int64_t version = args.integer("lastSeenVersion");
  return with_store(ctx, [&](Connection& conn) {
    // There is one row per peer: saving site "AB" at 4 and then "CD" at 9 for the same peer leaves
    // only "CD" at 9.
    return null_on(
        execute(conn, "save cr sync state failed: ",
                "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) VALUES (?1, ?2, ?3)", peer,
                site, version));
  });
}

Result<Json> db_get_cr_sync_states(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    return query_list(conn, "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state", [](RowReader& r) {
      Json row = Json::object();
      row["peerId"] = r.text(0);
      row["siteId"] = r.text(1);
      row["lastSeenVersion"] = r.int64(2);
      return row;
    });
  });
}

}  // namespace tarnwick::db::commands
