// The store commands over messages, tombstones, contacts, groups, group
// keys, pinned keys, reactions and replication progress. Each is a bridge
// handler: it receives its bound arguments and the store, holds the store
// lock for its whole body and returns a JSON result or one error text.
//
// Common to all of them:
//  - A poisoned store lock gives "database lock failed: " and the lock
//    error, and nothing runs.
//  - A failing statement gives the fixed prefix named below followed by
//    SQLite's message. There are no transactions: statements that ran before
//    the failing one stay applied.
//  - Read commands fail with "prepare failed: ", "query failed: " or
//    "row read failed: " (a stored value of an unexpected type).
//  - Records go out with camelCase keys in a fixed order (see each read).
#pragma once

#include <cstddef>

#include "lib/commands.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::db::commands {

using bridge::Args;
using bridge::Context;

// ---- Messages and tombstones ----
//
// ChatMessageRow: {id, senderPeerId, senderName, recipientPeerId, body,
// timestamp, encrypted (bool), messageType, replyTo, edited (bool),
// editedAt, deliveryStatus}. Lists are in ascending id order. A pair of
// peers covers the messages from either one to the other.

// Inserts the `message` payload unless its id is stored; true when a row
// was added. A payload field that is missing or of the wrong type fails
// before the store is touched, naming the field. SQL failure: "insert failed: ".
Result<Json> db_add_message(const Args& args, Context& ctx);
// Inserts each payload of `messages` whose id is not stored, all in one
// transaction; answers how many rows were added. A payload that is missing
// a field or has one of the wrong type fails the call before the store is
// touched, naming the item and the field; an SQL failure ("insert failed: ")
// leaves the store as it was.
Result<Json> db_add_messages(const Args& args, Context& ctx);
// The lists of ChatMessageRow are writers (bridge::Writer): their JSON text
// goes straight from the rows to the reply.
Status db_get_all_messages(const Args& args, Context& ctx, std::string& out);
// Messages whose id sorts after `lastId`; all of them when it is empty.
Status db_get_messages_since(const Args& args, Context& ctx, std::string& out);
// Replaces the body of `id` and marks it edited; an unknown id is no error.
// Failure: "edit message failed: ".
Result<Json> db_edit_message(const Args& args, Context& ctx);
// Tombstones `id` (keeping an earlier deletion time), then deletes it.
// Failures: "blocklist insert failed: " (nothing deleted),
// "delete message failed: " (the tombstone stays).
Result<Json> db_delete_single_message(const Args& args, Context& ctx);
// The same for every message of the pair. Failures: "blocklist insert
// failed: ", "delete peer messages failed: ".
Result<Json> db_delete_messages_for_peer(const Args& args, Context& ctx);
// The same for every message. Failures: "blocklist insert failed: ",
// "clear messages failed: ".
Result<Json> db_clear_messages(const Args& args, Context& ctx);
// Raises the delivery status of `id` to `status`; never lowers it.
// Failure: "mark delivered failed: ".
Result<Json> db_mark_delivered(const Args& args, Context& ctx);
// The most ids one db_mark_delivered_batch takes: a longer list would hold
// the store, and every command queued behind it, for seconds.
inline constexpr std::size_t kMaxMarkBatchIds = 5000;
// The same for each of `ids` in order, stopping at the first failure (the
// ones before stay raised); returns how many rows' status rose (ids of no
// row count nothing). Before any row is touched, a list longer than
// kMaxMarkBatchIds or an id that is not a message id (a canonical ULID) is
// refused whole: "command db_mark_delivered_batch: invalid value for key
// ids: " and "5001 ids, at most 5000" or "item 3: not a message id".
// Failures: "prepare failed: ", "mark delivered batch failed: ".
Result<Json> db_mark_delivered_batch(const Args& args, Context& ctx);
Result<Json> db_get_deleted_message_ids(const Args& args, Context& ctx);
// Failure: "clear deleted_messages failed: ".
Result<Json> db_clear_deleted_messages(const Args& args, Context& ctx);
// Drops tombstones older than 30 days, then the oldest beyond `maxKeep`;
// returns how many went. Failures: "prune old deleted IDs failed: ",
// "count deleted IDs failed: ", "prune excess deleted IDs failed: ".
Result<Json> db_prune_deleted_ids(const Args& args, Context& ctx);

// ---- Contacts ----
// ContactRow: {peerId, displayName, addedAt, status, direction}.

// Inserts or replaces the contact, stamping addedAt now; status defaults
// to "accepted", direction to "outgoing". Failure: "add contact failed: ".
Result<Json> db_add_contact(const Args& args, Context& ctx);
// Oldest first; contacts added in the same second keep the order in which
// they were (re-)added.
Result<Json> db_get_contacts(const Args& args, Context& ctx);
// Failure: "remove contact failed: ".
Result<Json> db_remove_contact(const Args& args, Context& ctx);
// Failure: "update contact status failed: ".
Result<Json> db_update_contact_status(const Args& args, Context& ctx);

// ---- Groups and group keys ----
// GroupRow: {id, name, createdAt, members, creatorPeerId, stateGeneration,
// stateSignature}.
// GroupKeyRow: {groupId, symmetricKey}.

// Inserts the group unless its id exists, then each missing membership in
// list order, stopping at the first failure. Failures: "create group
// failed: ", "add group member failed: ".
Result<Json> db_create_group(const Args& args, Context& ctx);
// Oldest first (ties in creation order), each with its members. Failures
// beyond the common ones: "prepare members failed: ", "query members
// failed: ", "collect members failed: ".
Result<Json> db_get_groups(const Args& args, Context& ctx);
// Deletes memberships, the group, then its key. Failures: "delete group
// members failed: ", "delete group failed: ", "delete group key failed: ".
Result<Json> db_delete_group(const Args& args, Context& ctx);
// Failure: "remove group member failed: ".
Result<Json> db_remove_group_member(const Args& args, Context& ctx);
// Failure: "save group key failed: ".
Result<Json> db_save_group_key(const Args& args, Context& ctx);
// Sets the group's signed state (generation and the creator's signature); no
// row, no change. Failure: "save group state failed: ".
Result<Json> db_save_group_state(const Args& args, Context& ctx);
Result<Json> db_get_all_group_keys(const Args& args, Context& ctx);

// ---- Pinned keys ----
// KnownKeyRow: {peerId, x25519Public, firstSeen, lastSeen, displayName}.

// Pins or re-pins the key; a known peer keeps firstSeen and its display
// name. Failure: "upsert known_key failed: ".
Result<Json> db_save_known_key(const Args& args, Context& ctx);
// The row, or null when the peer has none.
Result<Json> db_get_known_key(const Args& args, Context& ctx);
Result<Json> db_get_all_known_keys(const Args& args, Context& ctx);
// Only updates an existing row. Failure: "update known_key display_name failed: ".
Result<Json> db_update_known_key_display_name(const Args& args, Context& ctx);
// Failure: "clear known_keys failed: ".
Result<Json> db_clear_known_keys(const Args& args, Context& ctx);

// ---- Reactions ----
// ReactionRow: {messageId, peerId, emoji}.

// Failure: "add reaction failed: ".
Result<Json> db_add_reaction(const Args& args, Context& ctx);
// Failure: "remove reaction failed: ".
Result<Json> db_remove_reaction(const Args& args, Context& ctx);
Result<Json> db_get_all_reactions(const Args& args, Context& ctx);

// ---- Replication progress ----
// CrSyncStateRow: {peerId, siteId, lastSeenVersion}.

// Failure: "save cr sync state failed: ".
Result<Json> db_save_cr_sync_state(const Args& args, Context& ctx);
Result<Json> db_get_cr_sync_states(const Args& args, Context& ctx);

}  // namespace tarnwick::db::commands
