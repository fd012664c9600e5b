// The catalogue: every command the UI layer can call. Adding a command means
// adding its row here; binding and the printed catalogue follow from it.
#include "lib/commands.h"
#include "lib/commands/crypto.h"
#include "lib/commands/db.h"
#include "lib/commands/db_sync.h"
#include "lib/commands/files.h"
#include "lib/commands/group_signatures.h"
#include "lib/commands/identity.h"
#include "lib/commands/mailbox.h"
#include "lib/preferences.h"

namespace tarnwick::bridge {
namespace {

// One-letter names keep each row of the table short enough to read as a signature. They sit in the
// unnamed namespace, so they mean nothing outside this source file. T also carries binary values:
// keys, nonces, signatures and ciphertexts cross as hex in arguments such as `keyHex` and
// `nonceHex`. The type alone does not tell hex from ordinary text, so the argument's name is the
// only hint a row gives.
constexpr ArgType T = ArgType::kText;
// The same argument name can have different types in different rows. `status` is N in
// db_mark_delivered and db_mark_delivered_batch but T in db_add_contact and
// db_update_contact_status, so check the handler before copying an argument from a neighbouring
// row.
constexpr ArgType N = ArgType::kInteger;
// Used for switches that change how a handler treats its other arguments, such as `fromStore` in
// decrypt_from_peer and decrypt_group_message. Those two are required, so a caller has to state
// the choice each time; `newIdentity` in setup_identity is the one B that may be left out.
constexpr ArgType B = ArgType::kBoolean;
// For arguments that hold several plain strings in one call: the ids of a batch, the members of a
// group, the chunks of a file part. Compare mailbox_outbox_failed, which takes one `id` as T, with
// mailbox_outbox_remove, which takes `ids` as TL.
constexpr ArgType TL = ArgType::kTextList;
// The table says only that the argument is a record, not which fields it has. Renaming or adding a
// field of `message` in db_add_message therefore changes nothing here, and the handler and its
// callers have to be kept in step by hand.
constexpr ArgType R = ArgType::kRecord;
// The list form of R, with the same limit: the fields of the elements are not described.
// db_add_message takes one `message` as R and answers "boolean", while db_add_messages takes
// `messages` as RL and answers "integer", so moving a command from one form to the other changes
// its result too.
constexpr ArgType RL = ArgType::kRecordList;
// Third value of an argument, marking it as one that may be left out; an argument without it is
// required. In every row the optional arguments come after the required ones, as in
// db_get_changes_since, where `sinceSeq` and `limit` follow `peerSiteId` and `sinceVersion`. That
// row writes a plain `true`, which means the same.
constexpr bool kOpt = true;

constexpr unsigned A = kAppState;
// Marks the commands that work on the database. Some mailbox rows need `D | I` while their
// neighbours need D alone: mailbox_outbox_add and mailbox_outbox_list name both, but
// mailbox_outbox_failed and mailbox_outbox_remove, which handle only ids and an error text, name
// just D.
constexpr unsigned D = kDbState;
// Each signing command names I, because it needs the secret key. The matching verify commands take
// kNoState: the signer's public key arrives as an argument, so they can run with no identity
// unlocked. Group message encryption is also kNoState, since its key is passed in as `keyHex`.
constexpr unsigned I = kIdentityState;

// Returns the rows by value from a braced list. The vector copies its elements out of such a list,
// so CommandSpec has to stay copyable; a move-only member would stop this function from compiling.
// It is called from one place, the static in catalogue().
std::vector<CommandSpec> build() {
  // Columns are matched by position: command name, arguments, a description of the result, state
  // bits, handler. The result is plain text that the compiler cannot compare with what the handler
  // returns, so change the two together. db_get_all_messages and db_get_messages_since put nullptr
  // in the fifth place and their handler in a sixth; both can answer in the "compact" form. The
  // other rows stop at the fifth. Names are what callers use, so each must be unique, and renaming
  // one breaks its callers.
  return {
      // Identity
      {"has_identity", {}, "boolean", A, identity::commands::has_identity},
      {"has_stored_username", {}, "boolean", A, identity::commands::has_stored_username},
      {"needs_migration", {}, "boolean", A, identity::commands::needs_migration},
      {"is_unlocked", {}, "boolean", I, identity::commands::is_unlocked},
      {"stored_identity", {}, "StoredIdentity", A, identity::commands::stored_identity},
      {"setup_identity",
       {{"username", T}, {"password", T}, {"displayName", T}, {"newIdentity", B, kOpt}},
       "null",
       A | I,
       identity::commands::setup_identity},
      {"unlock_identity", {{"password", T}, {"username", T, kOpt}}, "null", A | I, identity::commands::unlock_identity},
      {"migrate_identity",
       {{"password", T}, {"username", T, kOpt}},
       "null",
       A | I,
       identity::commands::migrate_identity},
      {"rotate_identity",
       {{"currentPassword", T}, {"newUsername", T}, {"newPassword", T}},
       "text",
       A | I,
       identity::commands::rotate_identity},
      {"get_identity_info", {}, "IdentityInfo", A | I, identity::commands::get_identity_info},
      {"update_display_name", {{"displayName", T}}, "null", A, identity::commands::update_display_name},
      {"reset_identity", {}, "null", A | I, identity::commands::reset_identity},

      // Cryptography
      {"get_x25519_public_key", {}, "text", I, crypto::commands::get_x25519_public_key},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", T}, {"remotePeerId", T}, {"plaintext", T}, {"messageId", T}, {"kind", T}},
       "text",
       I,
       crypto::commands::encrypt_for_peer},
      {"decrypt_from_peer",
       {{"remoteX25519PublicHex", T},
        {"remotePeerId", T},
        {"ciphertextHex", T},
        {"senderPeerId", T},
        {"messageId", T},
        {"kind", T},
        {"fromStore", B}},
       "text",
       I,
       crypto::commands::decrypt_from_peer},
      {"sign_key_exchange", {{"x25519PublicHex", T}}, "text", I, crypto::commands::sign_key_exchange},
      {"verify_key_exchange",
       {{"senderEd25519PubHex", T}, {"x25519PublicHex", T}, {"signatureHex", T}},
       "boolean",
       kNoState,
       crypto::commands::verify_key_exchange},
      {"encrypt_group_message",
       {{"keyHex", T}, {"plaintext", T}, {"groupId", T}, {"senderPeerId", T}, {"messageId", T}, {"kind", T}},
       "text",
       kNoState,
       crypto::commands::encrypt_group_message},
      {"decrypt_group_message",
       {{"keyHex", T},
        {"ciphertextHex", T},
        {"groupId", T},
        {"senderPeerId", T},
        {"messageId", T},
        {"kind", T},
        {"fromStore", B}},
       "text",
       kNoState,
       crypto::commands::decrypt_group_message},
      {"encrypt_at_rest",
       {{"plaintextHex", T}, {"kind", T}, {"recordId", T}},
       "text",
       I,
       crypto::commands::encrypt_at_rest},
      {"decrypt_at_rest",
       {{"ciphertextHex", T}, {"kind", T}, {"recordId", T}},
       "text",
       I,
       crypto::commands::decrypt_at_rest},
      {"generate_group_key", {}, "text", kNoState, crypto::commands::generate_group_key},

      // Files
      {"list_directory", {{"path", T}}, "list of FileEntry", kNoState, files::list_directory},
      // Received files are written in parts as they arrive; the sender reads
      // several chunks per call.
      {"read_file_chunks",
       {{"path", T}, {"offset", N}, {"chunkSize", N}, {"count", N}},
       "list of text",
       kNoState,
       files::read_file_chunks},
      {"write_file_part", {{"partId", T}, {"offset", N}, {"chunks", TL}}, "null", kNoState, files::write_file_part},
      {"finish_file_part",
       {{"partId", T}, {"name", T}, {"size", N}},
       "{path, preview}",
       kNoState,
       files::finish_file_part},
      {"discard_file_part", {{"partId", T}}, "null", kNoState, files::discard_file_part},

      // Messages
      {"db_add_message", {{"message", R}}, "boolean", D, db::commands::db_add_message},
      // History sync adds the messages of one answer together (outside the UI catalogue of the desktop protocol).
      {"db_add_messages", {{"messages", RL}}, "integer", D, db::commands::db_add_messages},
      // `form` "compact": the same rows as arrays under one column list (see message_commands.cc).
      {"db_get_all_messages",
       {{"form", T, kOpt}},
       "list of ChatMessageRow, or with form \"compact\" {columns, rows, strings}",
       D,
       nullptr,
       db::commands::db_get_all_messages},
      {"db_get_messages_since",
       {{"lastId", T}, {"form", T, kOpt}},
       "list of ChatMessageRow, or with form \"compact\" {columns, rows, strings}",
       D,
       nullptr,
       db::commands::db_get_messages_since},
      {"db_edit_message",
       {{"id", T}, {"newBody", T}, {"encrypted", B}, {"editedAt", N}},
       "null",
       D,
       db::commands::db_edit_message},
      {"db_delete_single_message", {{"id", T}}, "null", D, db::commands::db_delete_single_message},
      {"db_delete_messages_for_peer",
       {{"peerId1", T}, {"peerId2", T}},
       "null",
       D,
       db::commands::db_delete_messages_for_peer},
      {"db_clear_messages", {}, "null", D, db::commands::db_clear_messages},
      {"db_mark_delivered", {{"id", T}, {"status", N}}, "null", D, db::commands::db_mark_delivered},
      // A bounded list of message ids (db/commands.h); answers how many marks rose.
      {"db_mark_delivered_batch", {{"ids", TL}, {"status", N}}, "integer", D, db::commands::db_mark_delivered_batch},
      {"db_get_deleted_message_ids", {}, "list of text", D, db::commands::db_get_deleted_message_ids},
      {"db_clear_deleted_messages", {}, "null", D, db::commands::db_clear_deleted_messages},
      {"db_prune_deleted_ids", {{"maxKeep", N}}, "integer", D, db::commands::db_prune_deleted_ids},

      // Contacts, groups, keys, reactions and replication progress
      {"db_add_contact",
       {{"peerId", T}, {"displayName", T}, {"status", T, kOpt}, {"direction", T, kOpt}},
       "null",
       D,
       db::commands::db_add_contact},
      {"db_get_contacts", {}, "list of ContactRow", D, db::commands::db_get_contacts},
      {"db_remove_contact", {{"peerId", T}}, "null", D, db::commands::db_remove_contact},
      {"db_update_contact_status", {{"peerId", T}, {"status", T}}, "null", D, db::commands::db_update_contact_status},
      {"db_create_group",
       {{"id", T}, {"name", T}, {"members", TL}, {"creatorPeerId", T, kOpt}},
       "null",
       D,
       db::commands::db_create_group},
      {"db_get_groups", {}, "list of GroupRow", D, db::commands::db_get_groups},
      {"db_delete_group", {{"id", T}}, "null", D, db::commands::db_delete_group},
      {"db_remove_group_member", {{"groupId", T}, {"peerId", T}}, "null", D, db::commands::db_remove_group_member},
      {"db_save_group_key", {{"groupId", T}, {"symmetricKey", T}}, "null", D, db::commands::db_save_group_key},
      {"db_get_all_group_keys", {}, "list of GroupKeyRow", D, db::commands::db_get_all_group_keys},
      {"db_save_known_key", {{"peerId", T}, {"x25519Public", T}}, "null", D, db::commands::db_save_known_key},
      {"db_get_known_key", {{"peerId", T}}, "KnownKeyRow or null", D, db::commands::db_get_known_key},
      {"db_get_all_known_keys", {}, "list of KnownKeyRow", D, db::commands::db_get_all_known_keys},
      {"db_update_known_key_display_name",
       {{"peerId", T}, {"displayName", T}},
       "null",
       D,
       db::commands::db_update_known_key_display_name},
      {"db_clear_known_keys", {}, "null", D, db::commands::db_clear_known_keys},
      {"db_add_reaction", {{"messageId", T}, {"emoji", T}, {"peerId", T}}, "null", D, db::commands::db_add_reaction},
      {"db_remove_reaction",
       {{"messageId", T}, {"emoji", T}, {"peerId", T}},
       "null",
       D,
       db::commands::db_remove_reaction},
      {"db_get_all_reactions", {}, "list of ReactionRow", D, db::commands::db_get_all_reactions},
      {"db_save_cr_sync_state",
       {{"peerId", T}, {"siteId", T}, {"lastSeenVersion", N}},
       "null",
       D,
       db::commands::db_save_cr_sync_state},
      {"db_get_cr_sync_states", {}, "list of CrSyncStateRow", D, db::commands::db_get_cr_sync_states},

      // Change-set replication
      {"db_get_site_id", {}, "text", D, db::sync::db_get_site_id},
      {"db_get_changes_since",
       {{"peerSiteId", T}, {"sinceVersion", N}, {"sinceSeq", N, true}, {"limit", N, true}},
       "list of CrChange",
       D,
       db::sync::db_get_changes_since},
      {"db_apply_changes", {{"changes", RL}}, "integer", D, db::sync::db_apply_changes},

      // Relay login (outside the UI catalogue of the desktop protocol)
      {"sign_relay_challenge", {{"nonceHex", T}}, "text", I, crypto::commands::sign_relay_challenge},

      // Proof between devices of one identity (outside the UI catalogue of the desktop protocol)
      {"sign_device_proof", {{"messageHex", T}}, "text", I, crypto::commands::sign_device_proof},
      {"verify_device_proof",
       {{"peerId", T}, {"messageHex", T}, {"signatureHex", T}},
       "boolean",
       kNoState,
       crypto::commands::verify_device_proof},

      // Group messages and group states, each signed by its author under its own prefix
      {"sign_group_message", {{"messageHex", T}}, "text", I, crypto::group_signatures::sign_group_message},
      {"verify_group_message",
       {{"peerId", T}, {"messageHex", T}, {"signatureHex", T}},
       "boolean",
       kNoState,
       crypto::group_signatures::verify_group_message},
      {"sign_group_state", {{"messageHex", T}}, "text", I, crypto::group_signatures::sign_group_state},
      {"verify_group_state",
       {{"peerId", T}, {"messageHex", T}, {"signatureHex", T}},
       "boolean",
       kNoState,
       crypto::group_signatures::verify_group_state},
      {"db_save_group_state",
       {{"groupId", T}, {"generation", N}, {"signature", T}},
       "null",
       D,
       db::commands::db_save_group_state},

      // The proof that opens every peer link (outside the UI catalogue of the desktop protocol)
      {"sign_link_proof", {{"messageHex", T}}, "text", I, crypto::commands::sign_link_proof},
      {"verify_link_proof",
       {{"peerId", T}, {"messageHex", T}, {"signatureHex", T}},
       "boolean",
       kNoState,
       crypto::commands::verify_link_proof},

      // Offline delivery through mailboxes on relays (outside the UI catalogue of the desktop protocol)
      {"mailbox_keys", {}, "list of MailboxKey", D | I, mailbox::commands::mailbox_keys},
      {"mailbox_owner", {}, "{relay, mailboxId, ownerKey}", D | I, mailbox::commands::mailbox_owner},
      {"mailbox_set_relay",
       {{"relay", T}},
       "{relay, mailboxId, ownerKey, previous}",
       D | I,
       mailbox::commands::mailbox_set_relay},
      {"mailbox_sign_owner",
       {{"op", T}, {"mailboxId", T}, {"nonce", T}, {"args", T}},
       "text",
       D | I,
       mailbox::commands::mailbox_sign_owner},
      {"mailbox_peer_token", {{"peerId", T}}, "text", D, mailbox::commands::mailbox_peer_token},
      {"mailbox_tokens", {}, "list of {peerId, token}", D, mailbox::commands::mailbox_tokens},
      {"mailbox_withdraw_token", {{"peerId", T}}, "text or null", D, mailbox::commands::mailbox_withdraw_token},
      {"mailbox_sign_info", {{"messageHex", T}}, "text", I, mailbox::commands::mailbox_sign_info},
      {"mailbox_save_peer",
       {{"peerId", T}, {"info", T}, {"signature", T}},
       "null",
       D,
       mailbox::commands::mailbox_save_peer},
      {"mailbox_get_peers",
       {},
       "list of {peerId, info, signature, updatedAt}",
       D,
       mailbox::commands::mailbox_get_peers},
      {"mailbox_outbox_add",
       {{"id", T}, {"peerId", T}, {"frame", T}},
       "null",
       D | I,
       mailbox::commands::mailbox_outbox_add},
      {"mailbox_outbox_list",
       {},
       "list of {id, peerId, frame, createdAt, attempts, lastError}",
       D | I,
       mailbox::commands::mailbox_outbox_list},
      {"mailbox_outbox_failed", {{"id", T}, {"error", T}}, "null", D, mailbox::commands::mailbox_outbox_failed},
      {"mailbox_outbox_remove", {{"ids", TL}}, "null", D, mailbox::commands::mailbox_outbox_remove},
      {"pending_put", {{"id", T}, {"target", T}, {"text", T}}, "null", D | I, mailbox::commands::pending_put},
      {"pending_list", {}, "list of {id, target, text}", D | I, mailbox::commands::pending_list},
      {"pending_take", {{"ids", TL}}, "null", D, mailbox::commands::pending_take},
      {"mailbox_seal",
       {{"recipientPeerId", T}, {"keys", RL}, {"frame", T}},
       "{envelope, envelopeId, keyId}",
       I,
       mailbox::commands::mailbox_seal},
      {"mailbox_open",
       {{"envelope", T}},
       "{senderPeerId, frame, sentAt, envelopeId, keyId}",
       D | I,
       mailbox::commands::mailbox_open},
      {"mailbox_mark_opened", {{"envelopeId", T}, {"keyId", T}}, "null", D, mailbox::commands::mailbox_mark_opened},

      // The UI layer's preferences, in the data directory (outside the UI catalogue of the desktop protocol)
      {"prefs_get_all", {}, "{key: value}", A, prefs::prefs_get_all},
      {"prefs_set", {{"key", T}, {"value", T}}, "null", A, prefs::prefs_set},
      {"prefs_remove", {{"key", T}}, "null", A, prefs::prefs_remove},
  };
}

}  // namespace

// Hands out the one shared table, read-only. Callers get a reference, so asking repeatedly costs
// no copy, and pointers to rows stay valid while the program runs because nothing can add or
// remove a row after the build.
const std::vector<CommandSpec>& catalogue() {
  // Built on the first call rather than at program start, so code that runs during the start-up of
  // another source file can already use it. The language makes this initialisation happen once
  // even when several threads arrive together: the others wait for the first. If build() throws,
  // for instance when memory runs out, the table counts as not built and the next call tries
  // again.
  static const std::vector<CommandSpec> table = build();
  // The reference outlives the call because `table` is static; as an ordinary local it would be
  // left dangling here. It ends only when statics are destroyed at exit, so destructors that run
  // that late must not rely on it.
  return table;
}

}  // namespace tarnwick::bridge
