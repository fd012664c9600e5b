/*
 * Carries out the client's mailbox commands: it makes and signs mailbox keys, keeps the owner key
 * pair and relay, hands out a token per peer, seals and opens envelopes, and queues frames and
 * texts. Commands that need the identity copy its keys out with identity_keys first and only then
 * enter the store through with_store. Private keys, queued frames and waiting texts pass through
 * seal_at_rest on the way into a table and open_at_rest on the way out. ensure_owner ties the
 * store to the current identity and starts a new mailbox when the stored owner seed does not open.
 * Receiving takes two calls: mailbox_open refuses envelope ids it finds in mailbox_opened, and
 * mailbox_mark_opened puts them there.
 */
#include "lib/commands/mailbox.h"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "lib/commands/db_support.h"
#include "mailbox/sealing.h"
#include "util/hex.h"

namespace tarnwick::mailbox::commands {
namespace {

using db::Connection;
using db::support::execute;
using db::support::now_seconds;
using db::support::query_list;
using db::support::RowReader;
using db::support::with_store;

// Applies both to info signed here and to info saved from a peer. The error texts spell out 16384,
// so they have to change along with this value.
constexpr std::size_t kMaxInfoBytes = 16 * 1024;
// Shared by mailbox_outbox_add and mailbox_seal, so a frame accepted into the outbox is not
// refused for its size when it is sealed later.
constexpr std::size_t kMaxFrameBytes = 256 * 1024;
constexpr std::size_t kMaxRelayChars = 512;
constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxOwnerArgsBytes = 64 * 1024;
// Limits one removal call, for waiting texts in pending_take as well as for the outbox.
constexpr std::size_t kMaxOutboxRemove = 1000;
// Texts written to a peer (or group) whose key is not known yet: held until
// it is, and bounded so a peer that never shows up cannot fill the store.
constexpr std::int64_t kMaxPendingPerTarget = 100;
// Counted on the plain texts, not on their sealed form. Sixteen texts of the largest size, 16 *
// 65536, fill it exactly.
constexpr std::int64_t kMaxPendingBytesPerTarget = 1024 * 1024;
constexpr std::size_t kMaxPendingTextBytes = 64 * 1024;

// What these commands need of the identity, copied out of its lock.
struct IdentityKeys {
  // The Ed25519 public key in hex. It doubles as the owner field of key records and the sender
  // named in envelopes.
  std::string peer_id;
  // The 64-byte form that crypto_sign_detached takes, not the 32-byte seed.
  crypto::Secret<64> signing;
  // Derived from the X25519 secret, so another identity gets another key and cannot open what this
  // one sealed.
  crypto::Key at_rest;
};

// The lock is held just for the copying, so no command keeps it while working on the store. The
// keys sit on the heap, so passing the result around moves a pointer and leaves the key bytes in
// one place.
Result<std::unique_ptr<IdentityKeys>> identity_keys(Context& ctx) {
  auto lock = ctx.identity.lock();
  if (!lock) return err(lock.error());
  // Valid only while the lock lives; whatever a command needs must be copied before returning.
  const std::unique_ptr<identity::Identity>& held = **lock;
  if (held == nullptr) return err("No identity loaded");
  auto keys = std::make_unique<IdentityKeys>();
  keys->peer_id = held->public_key_hex();
  std::copy(held->ed25519_secret.begin(), held->ed25519_secret.end(), keys->signing.bytes.begin());
  crypto::derive_at_rest_key(held->x25519_secret, keys->at_rest);
  return keys;
}

// A view, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Upper-case digits are refused, so an id has one spelling and can be compared as plain text in
// SQL and against a record's owner.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_peer_id(std::string_view peer_id) {
  if (!is_lower_hex(peer_id, 64)) return err("invalid peerId: expected 64 lower-case hex digits");
  return ok_status();
}

Status check_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return err("invalid id: expected 1 to 64 characters");
  return ok_status();
}

// Gives two digits per byte, so random_hex(32) is a 64-character string. Mailbox ids, tokens and
// key ids come from here.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return to_hex(raw);
}

// Secrets at rest: sealed under the identity's at-rest key, bound to what
// they are and to their row, so no row can stand in for another.
std::string seal_at_rest(const crypto::Key& key, std::string_view kind, std::string_view record,
                         std::span<const std::uint8_t> plain) {
  // The associated data must be put together exactly as in open_at_rest, empty fields included, or
  // rows already stored stop opening.
  auto sealed = crypto::seal_bound(key.span(), crypto::associated_data({"at-rest", kind, "", "", record}), plain);
  // An empty string means that sealing failed. Callers must test for it before writing, or an
  // unreadable row would be stored.
  return sealed ? crypto::ciphertext_text(*sealed) : std::string();
}

// Opens only with the kind and record given at sealing: a mailbox key sealed under its key id
// fails under another key id. Some callers take a failure to mean that another identity sealed the
// row. The result is the plain secret, which the caller has to wipe.
Result<Bytes> open_at_rest(const crypto::Key& key, std::string_view kind, std::string_view record,
                           std::string_view text) {
  auto parsed = crypto::parse_ciphertext_text(text);
  // Text in another format is refused here, before any attempt to decrypt it.
  if (!parsed || parsed->format != 1) return err("stored secret unreadable");
  auto plain =
      crypto::open_bound(key.span(), crypto::associated_data({"at-rest", kind, "", "", record}), parsed->bytes);
  if (!plain) return err("stored secret unreadable");
  return plain;
}

// These names are the ones key_from_json looks for; a renamed field has to change in both.
Json key_json(const KeyRecord& k) {
  return Json{{"owner", k.owner},          {"keyId", k.key_id},           {"publicKey", k.public_hex},
              {"validFrom", k.valid_from}, {"validUntil", k.valid_until}, {"signature", k.signature}};
}

// Checks the shape alone: a missing field or a wrong type gives nullopt. Owner, period and
// signature are left to the caller, as mailbox_seal does.
std::optional<KeyRecord> key_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A floating-point number such as 5.0 does not count as an integer and makes the whole record
  // invalid.
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto owner = text("owner"), key_id = text("keyId"), pub = text("publicKey"), sig = text("signature");
  auto from = integer("validFrom"), until = integer("validUntil");
  if (!owner || !key_id || !pub || !sig || !from || !until) return std::nullopt;
  return KeyRecord{*owner, *key_id, *pub, *from, *until, *sig};
}

// Deletes with secure_delete on, so that a deleted private key is
// overwritten in the file, not left in a free page.
Status secure_delete(Connection& conn, std::string_view sql, std::string_view id) {
  TW_TRY(conn.exec("PRAGMA secure_delete = ON;"));
  auto done = execute(conn, "delete failed: ", sql, id);
  TW_TRY(conn.exec("PRAGMA secure_delete = OFF;"));
  if (!done) return err(done.error());
  return ok_status();
}

// The single row of mailbox_self, whose id is 1.
struct Owner {
  std::string relay;
  std::string mailbox_id;
  std::string owner_public;
  // Holds the 32-byte seed, from which the full signing key is computed again when needed.
  std::string owner_secret;  // sealed at rest
  // Empty, like previous_id, until the mailbox first moves from one relay to another.
  std::string previous_relay;
  // mailbox_sign_owner still signs for this id, so the mailbox left behind can be managed after a
  // move.
  std::string previous_id;
};

// An empty optional means that no mailbox exists yet; an error means that the query itself failed.
Result<std::optional<Owner>> read_owner(Connection& conn) {
  auto rows =
      query_list(conn,
                 "SELECT relay, mailbox_id, owner_public, owner_secret, previous_relay, previous_id FROM mailbox_self"
                 " WHERE id = 1",
                 [](RowReader& r) {
                   // The order here, in the SELECT and in the Owner initializer below must agree,
                   // since the fields are matched by position.
                   return Json::array({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
                 });
  if (!rows) return err(rows.error());
  if (rows->empty()) return std::optional<Owner>();
  const Json& row = (*rows)[0];
  return std::optional<Owner>(Owner{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>(),
                                    row[3].get<std::string>(), row[4].get<std::string>(), row[5].get<std::string>()});
}

// This identity's mailbox, made on first use.
// Everything the mailbox tables hold for one identity: after the identity
// changed (rotated or set up anew on this store) none of it can be opened or
// is any use, and a new mailbox starts.
Status forget_mailbox(Connection& conn) {
  TW_TRY(conn.exec("PRAGMA secure_delete = ON;"));
  // mailbox_peers and pending_texts are not touched. Waiting texts sealed by the earlier identity
  // stay in their table and are skipped by pending_list.
  Status done = conn.exec(
      "DELETE FROM mailbox_self; DELETE FROM mailbox_keys; DELETE FROM mailbox_opened; DELETE FROM mailbox_tokens;"
      " DELETE FROM mailbox_outbox;");
  TW_TRY(conn.exec("PRAGMA secure_delete = OFF;"));
  if (!done) return err("delete failed: " + done.error());
  return ok_status();
}

// Returns the stored mailbox if its seed opens under the current identity's key, and otherwise
// makes one. Any failure to open the seed counts as a change of identity and clears the tables, so
// even commands that look like plain reads can delete and insert rows through this call.
Result<Owner> ensure_owner(Connection& conn, const IdentityKeys& keys) {
  auto existing = read_owner(conn);
  if (!existing) return err(existing.error());
  if (*existing) {
    auto seed = open_at_rest(keys.at_rest, "mailbox-owner", "owner", (*existing)->owner_secret);
    if (seed) {
      // The seed was opened only as a test of who owns the store, so it is wiped at once.
      sodium_memzero(seed->data(), seed->size());
      return **existing;
    }
    TW_TRY(forget_mailbox(conn));
  }
  crypto::Secret<32> seed;
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  crypto::Secret<crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  // The relay stays empty until mailbox_set_relay is called; the mailbox id exists from the start.
  Owner owner{"", random_hex(32), to_hex(pub), "", "", ""};
  owner.owner_secret = seal_at_rest(keys.at_rest, "mailbox-owner", "owner", seed.span());
  if (owner.owner_secret.empty()) return err("encrypt failed");
  // Row 1 is free at this point: either read_owner found none or forget_mailbox has just removed
  // it.
  auto done = execute(conn, "insert failed: ",
                      "INSERT INTO mailbox_self (id, relay, mailbox_id, owner_public, owner_secret, previous_relay,"
                      " previous_id) VALUES (1, '', ?1, ?2, ?3, '', '')",
                      owner.mailbox_id, owner.owner_public, owner.owner_secret);
  if (!done) return err(done.error());
  return owner;
}

// Leaves out the sealed secret and the previous mailbox; mailbox_set_relay adds the latter itself
// when it applies.
Json owner_json(const Owner& o) {
  return Json{{"relay", o.relay}, {"mailboxId", o.mailbox_id}, {"ownerKey", o.owner_public}};
}

}  // namespace

// Brings the stored keys up to date and returns those to offer. The order matters: old keys go
// first, so that last_until covers only the keys that are kept, and new windows are then worked
// out from it.
Result<Json> mailbox_keys(const Args&, Context& ctx) {
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  const IdentityKeys& id = **keys;
  const std::int64_t now = now_seconds(ctx);
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // Keys another identity made on this store are no one's to offer.
    if (auto owner = ensure_owner(conn, id); !owner) return err(owner.error());
    auto ends = query_list(conn, "SELECT key_id, valid_until FROM mailbox_keys", [](RowReader& r) {
      return Json::array({r.text(0), r.int64(1)});
    });
    if (!ends) return err(ends.error());
    // Stays empty when no key is kept, which is how windows_to_create learns that there is nothing
    // to continue from.
    std::optional<std::int64_t> last_until;
    for (const Json& row : *ends) {
      const auto until = row[1].get<std::int64_t>();
      // mailbox_open asks the same function, so both agree on when a key can no longer be used for
      // opening.
      if (deletable(until, now)) {
        TW_TRY(secure_delete(conn, "DELETE FROM mailbox_keys WHERE key_id = ?1", row[0].get<std::string>()));
        continue;
      }
      // value_or lets the first kept key start the maximum. Ends of 500 and then 300 give 500 both
      // times.
      last_until = std::max(last_until.value_or(until), until);
    }
    // Drops remembered envelope ids whose time, set by mailbox_mark_opened, has come.
    if (auto forgot = execute(conn, "delete failed: ", "DELETE FROM mailbox_opened WHERE forget_at <= ?1", now);
        !forgot) {
      return err(forgot.error());
    }
    for (const Window& w : windows_to_create(now, last_until)) {
      crypto::Secret<32> secret;
      std::array<std::uint8_t, 32> pub{};
      crypto_box_keypair(pub.data(), secret.data());
      // The signature is empty here and filled in below, once the message built from the record
      // has been signed.
      KeyRecord record{id.peer_id, random_hex(kKeyIdBytes), to_hex(pub), w.valid_from, w.valid_until, ""};
      const Bytes message = key_record_message(record);
      std::array<std::uint8_t, crypto_sign_BYTES> signature{};
      crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.signing.data());
      record.signature = to_hex(signature);
      // Sealed under the key id because mailbox_open passes the key id from the envelope as the
      // record.
      const std::string sealed = seal_at_rest(id.at_rest, "mailbox-key", record.key_id, secret.span());
      if (sealed.empty()) return err("encrypt failed");
      auto done =
          execute(conn, "insert failed: ",
                  "INSERT INTO mailbox_keys (key_id, public_key, secret, valid_from, valid_until, signature)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  record.key_id, record.public_hex, sealed, record.valid_from, record.valid_until, record.signature);
      if (!done) return err(done.error());
    }
    // Keys past their end are not offered even while their row is kept for opening. Keys whose
    // period has not begun are included, as valid_from is only used for sorting.
    return query_list(
        conn,
        "SELECT key_id, public_key, valid_from, valid_until, signature FROM mailbox_keys WHERE valid_until > ?1"
        " ORDER BY valid_from, key_id",
        [&](RowReader& r) {
          // The table has no owner column. The current identity can be filled in because
          // ensure_owner has cleared keys made by another one.
          return key_json(KeyRecord{id.peer_id, r.text(0), r.text(1), r.int64(2), r.int64(3), r.text(4)});
        },
        now);
  });
}

Result<Json> mailbox_owner(const Args&, Context& ctx) {
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto owner = ensure_owner(conn, **keys);
    if (!owner) return err(owner.error());
    return owner_json(*owner);
  });
}

// The first relay keeps the mailbox id made by ensure_owner, the same relay again changes nothing,
// and a different one draws a new id. Moving from relay A to B remembers A as previous; moving on
// to C remembers B, and A is forgotten.
Result<Json> mailbox_set_relay(const Args& args, Context& ctx) {
  const std::string relay = args.text("relay");
  if (relay.size() > kMaxRelayChars || !(relay.starts_with("ws://") || relay.starts_with("wss://"))) {
    return err("invalid relay: expected a ws:// or wss:// address");
  }
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto owner = ensure_owner(conn, **keys);
    if (!owner) return err(owner.error());
    // Stays null unless this very call moved the mailbox, even if the row still remembers an
    // earlier move.
    Json previous = nullptr;
    if (owner->relay.empty()) {
      owner->relay = relay;
    } else if (owner->relay != relay) {
      owner->previous_relay = owner->relay;
      owner->previous_id = owner->mailbox_id;
      previous = Json{{"relay", owner->previous_relay}, {"mailboxId", owner->previous_id}};
      owner->relay = relay;
      // Only the id is new; the owner key pair carries over, so one stored seed signs for both the
      // old and the new mailbox.
      owner->mailbox_id = random_hex(32);
    }
    auto done = execute(conn, "update failed: ",
                        "UPDATE mailbox_self SET relay = ?1, mailbox_id = ?2, previous_relay = ?3, previous_id = ?4"
                        " WHERE id = 1",
                        owner->relay, owner->mailbox_id, owner->previous_relay, owner->previous_id);
    if (!done) return err(done.error());
    Json out = owner_json(*owner);
    out["previous"] = previous;
    return out;
  });
}

// Uses read_owner rather than ensure_owner, so asking for a signature neither creates a mailbox
// nor clears one. Op, nonce and argument size are checked before the identity or the store is
// touched.
Result<Json> mailbox_sign_owner(const Args& args, Context& ctx) {
  const std::string op = args.text("op"), mailbox_id = args.text("mailboxId"), nonce = args.text("nonce"),
                    op_args = args.text("args");
  constexpr std::string_view kOps[] = {"create", "token-add", "token-withdraw", "collect", "ack", "delete"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return err("invalid op: " + op);
  if (!is_lower_hex(nonce, 64)) return err("invalid nonce: expected 64 lower-case hex digits");
  if (op_args.size() > kMaxOwnerArgsBytes) return err("invalid args: too long");
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto owner = read_owner(conn);
    if (!owner) return err(owner.error());
    // The test for an empty id is needed because previous_id is empty until the first move, and an
    // empty mailboxId would otherwise match it.
    if (!*owner || mailbox_id.empty() || (mailbox_id != (*owner)->mailbox_id && mailbox_id != (*owner)->previous_id)) {
      return err("not this identity's mailbox");
    }
    auto seed = open_at_rest((*keys)->at_rest, "mailbox-owner", "owner", (*owner)->owner_secret);
    // crypto_sign_seed_keypair reads 32 bytes whatever the buffer holds, so the size is checked
    // first.
    if (!seed || seed->size() != 32) return err("stored secret unreadable");
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
    crypto::Secret<crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_seed_keypair(pub.data(), sk.data(), seed->data());
    sodium_memzero(seed->data(), seed->size());
    // The signature covers the op, mailbox, nonce and arguments together, so it does not carry
    // over to a request in which one of them differs.
    const std::string message = owner_message(op, mailbox_id, nonce, op_args);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, bytes_of(message).data(), message.size(), sk.data());
    return Json(to_hex(signature));
  });
}

namespace {

// Gives the same token for a peer on each call until it is withdrawn; the call after that makes a
// new random one.
Result<std::string> ensure_token(Connection& conn, const std::string& peer_id, std::int64_t now) {
  auto existing = query_list(
      conn, "SELECT token FROM mailbox_tokens WHERE peer_id = ?1", [](RowReader& r) { return Json(r.text(0)); },
      peer_id);
  if (!existing) return err(existing.error());
  if (!existing->empty()) return (*existing)[0].get<std::string>();
  std::string token = random_hex(32);
  auto done =
      execute(conn, "insert failed: ", "INSERT INTO mailbox_tokens (peer_id, token, created_at) VALUES (?1, ?2, ?3)",
              peer_id, token, now);
  if (!done) return err(done.error());
  return token;
}

}  // namespace

// Needs no loaded identity, since tokens are stored unsealed and are not derived from its keys.
Result<Json> mailbox_peer_token(const Args& args, Context& ctx) {
  const std::string peer_id = args.text("peerId");
  TW_TRY(check_peer_id(peer_id));
  const std::int64_t now = now_seconds(ctx);
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto token = ensure_token(conn, peer_id, now);
    if (!token) return err(token.error());
    return Json(*token);
  });
}

Result<Json> mailbox_tokens(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    return query_list(conn, "SELECT peer_id, token FROM mailbox_tokens ORDER BY peer_id", [](RowReader& r) {
      return Json{{"peerId", r.text(0)}, {"token", r.text(1)}};
    });
  });
}

// Reads the token before deleting the row because the reply carries it. A peer without a token
// gives null, not an error.
Result<Json> mailbox_withdraw_token(const Args& args, Context& ctx) {
  const std::string peer_id = args.text("peerId");
  TW_TRY(check_peer_id(peer_id));
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto existing = query_list(
        conn, "SELECT token FROM mailbox_tokens WHERE peer_id = ?1", [](RowReader& r) { return Json(r.text(0)); },
        peer_id);
    if (!existing) return err(existing.error());
    if (existing->empty()) return Json(nullptr);
    auto done = execute(conn, "delete failed: ", "DELETE FROM mailbox_tokens WHERE peer_id = ?1", peer_id);
    if (!done) return err(done.error());
    return (*existing)[0];
  });
}

// The message arrives as hex and is signed as the decoded bytes; the size limit applies to those
// bytes, not to the hex digits.
Result<Json> mailbox_sign_info(const Args& args, Context& ctx) {
  auto text = from_hex(args.text("messageHex"));
  if (!text) return err("invalid message hex: " + text.error());
  if (text->empty() || text->size() > kMaxInfoBytes) return err("invalid message: empty or over 16384 bytes");
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  // mailbox_save_peer builds its message with the same function, so a change to one side alone
  // would make signatures fail.
  const Bytes message = info_message({reinterpret_cast<const char*>(text->data()), text->size()});
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), (*keys)->signing.data());
  return Json(to_hex(signature));
}

// The peer id is itself the Ed25519 public key, so the info is checked against the id it is saved
// under, and nothing is written unless the signature holds.
Result<Json> mailbox_save_peer(const Args& args, Context& ctx) {
  const std::string peer_id = args.text("peerId"), info = args.text("info"), signature_hex = args.text("signature");
  TW_TRY(check_peer_id(peer_id));
  if (info.empty() || info.size() > kMaxInfoBytes) return err("invalid info: empty or over 16384 bytes");
  auto public_key = from_hex(peer_id);
  auto signature = from_hex(signature_hex);
  // The lengths must be settled before the calls that follow: check_peer_id has made sure of 32
  // key bytes, and the signature needs its full size because the verify call reads that much.
  if (!public_key || !signature || signature->size() != crypto_sign_BYTES ||
      !crypto::is_edwards_point(std::span<const std::uint8_t, 32>(public_key->data(), 32))) {
    return err("mailbox info signature invalid");
  }
  const Bytes message = info_message(info);
  if (crypto_sign_verify_detached(signature->data(), message.data(), message.size(), public_key->data()) != 0) {
    return err("mailbox info signature invalid");
  }
  const std::int64_t now = now_seconds(ctx);
  // One row per peer: a later save replaces the info, signature and time together, so the stored
  // signature keeps matching the stored info.
  return db::support::change(ctx, "insert failed: ",
                             "INSERT INTO mailbox_peers (peer_id, info, signature, updated_at) VALUES (?1, ?2, ?3, ?4)"
                             " ON CONFLICT (peer_id) DO UPDATE SET info = ?2, signature = ?3, updated_at = ?4",
                             peer_id, info, signature_hex, now);
}

Result<Json> mailbox_get_peers(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) {
    return query_list(
        conn, "SELECT peer_id, info, signature, updated_at FROM mailbox_peers ORDER BY peer_id", [](RowReader& r) {
          return Json{{"peerId", r.text(0)}, {"info", r.text(1)}, {"signature", r.text(2)}, {"updatedAt", r.int64(3)}};
        });
  });
}

// The frame is sealed under its outbox id, so mailbox_outbox_list must pass that same id to open
// it.
Result<Json> mailbox_outbox_add(const Args& args, Context& ctx) {
  const std::string id = args.text("id"), peer_id = args.text("peerId"), frame = args.text("frame");
  TW_TRY(check_id(id));
  TW_TRY(check_peer_id(peer_id));
  if (frame.empty() || frame.size() > kMaxFrameBytes) return err("invalid frame: empty or over 262144 bytes");
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  const std::string sealed = seal_at_rest((*keys)->at_rest, "mailbox-outbox", id, bytes_of(frame));
  if (sealed.empty()) return err("encrypt failed");
  const std::int64_t now = now_seconds(ctx);
  // An id that is already queued is ignored: the first frame stays, along with its attempt count.
  return db::support::change(
      ctx, "insert failed: ",
      "INSERT OR IGNORE INTO mailbox_outbox (id, peer_id, frame, created_at) VALUES (?1, ?2, ?3, ?4)", id, peer_id,
      sealed, now);
}

// Returns the frames in plain form, in queue order. The sealed rows are read inside with_store and
// opened after it has returned.
Result<Json> mailbox_outbox_list(const Args&, Context& ctx) {
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  auto rows = with_store(ctx, [&](Connection& conn) {
    return query_list(conn,
                      "SELECT id, peer_id, frame, created_at, attempts, last_error FROM mailbox_outbox ORDER BY seq",
                      [](RowReader& r) {
                        return Json{{"id", r.text(0)},         {"peerId", r.text(1)},    {"frame", r.text(2)},
                                    {"createdAt", r.int64(3)}, {"attempts", r.int64(4)}, {"lastError", r.text(5)}};
                      });
  });
  if (!rows) return rows;
  Json out = Json::array();
  for (Json& row : *rows) {
    auto plain =
        open_at_rest((*keys)->at_rest, "mailbox-outbox", row["id"].get<std::string>(), row["frame"].get<std::string>());
    // A row another identity sealed (the store outlived a reset) is left out.
    if (!plain) continue;
    row["frame"] = std::string(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
    out.push_back(std::move(row));
  }
  return out;
}

// Only counts the attempt and notes the error; the row stays queued until mailbox_outbox_remove
// deletes it.
Result<Json> mailbox_outbox_failed(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  std::string error = args.text("error");
  if (error.size() > 200) error.resize(200);
  return db::support::change(
      ctx, "update failed: ", "UPDATE mailbox_outbox SET attempts = attempts + 1, last_error = ?2 WHERE id = ?1", id,
      error);
}

Result<Json> mailbox_outbox_remove(const Args& args, Context& ctx) {
  const std::vector<std::string> ids = args.text_list("ids");
  if (ids.size() > kMaxOutboxRemove) return err("invalid ids: more than 1000");
  // The ids travel as one bound JSON array, which json_each turns back into rows: the ids a and b
  // become ["a","b"]. Ids that match no row are passed over, and an empty list deletes nothing.
  const std::string list = Json(ids).dump();
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // One statement, one commit, however many ids.
    TW_TRY(secure_delete(conn, "DELETE FROM mailbox_outbox WHERE id IN (SELECT value FROM json_each(?1))", list));
    return Json(nullptr);
  });
}

namespace {

// Bound to its target as well as its id: a row moved to another peer does not open.
std::string pending_record(std::string_view target, std::string_view id) {
  // Target ab and id 7 give ab/7. pending_put and pending_list both have to use this form, or the
  // texts do not open.
  return std::string(target) + "/" + std::string(id);
}

}  // namespace

Result<Json> pending_put(const Args& args, Context& ctx) {
  const std::string id = args.text("id"), target = args.text("target"), text = args.text("text");
  TW_TRY(check_id(id));
  // Checked for length alone, not as a peer id, because a target may also be a group.
  if (target.empty() || target.size() > kMaxIdChars) return err("invalid target: expected 1 to 64 characters");
  if (text.empty() || text.size() > kMaxPendingTextBytes) return err("invalid text: empty or over 65536 bytes");
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  const std::string sealed = seal_at_rest((*keys)->at_rest, "pending-text", pending_record(target, id), bytes_of(text));
  if (sealed.empty()) return err("encrypt failed");
  // The size of the plain text goes into the table, so the sum below measures what was written
  // rather than its sealed form.
  const auto size = static_cast<std::int64_t>(text.size());
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // sum over no rows is NULL in SQL, so coalesce supplies the 0 for a target with nothing
    // waiting.
    auto held = query_list(
        conn, "SELECT count(*), coalesce(sum(size), 0) FROM pending_texts WHERE target = ?1",
        [](RowReader& r) {
          return Json::array({r.int64(0), r.int64(1)});
        },
        target);
    if (!held) return held;
    const Json& row = (*held)[0];
    // The count is tested before the new text is added and the bytes after. With 99 held, the
    // 100th text fits and the next is refused; a total of exactly 1048576 bytes fits and one byte
    // more does not.
    if (row[0].get<std::int64_t>() >= kMaxPendingPerTarget ||
        row[1].get<std::int64_t>() + size > kMaxPendingBytesPerTarget) {
      return err("too many texts waiting for " + target.substr(0, 8));
    }
    // A second put with an id already held keeps the first text and still reports success.
    auto done = execute(
        conn, "insert failed: ", "INSERT OR IGNORE INTO pending_texts (id, target, body, size) VALUES (?1, ?2, ?3, ?4)",
        id, target, sealed, size);
    if (!done) return err(done.error());
    return Json(nullptr);
  });
}

// The body column is returned as text, and holds the sealed form until the loop below replaces it
// with the opened one.
Result<Json> pending_list(const Args&, Context& ctx) {
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  auto rows = with_store(ctx, [&](Connection& conn) {
    return query_list(conn, "SELECT id, target, body FROM pending_texts ORDER BY seq", [](RowReader& r) {
      return Json{{"id", r.text(0)}, {"target", r.text(1)}, {"text", r.text(2)}};
    });
  });
  if (!rows) return rows;
  Json out = Json::array();
  for (Json& row : *rows) {
    const std::string record = pending_record(row["target"].get<std::string>(), row["id"].get<std::string>());
    auto plain = open_at_rest((*keys)->at_rest, "pending-text", record, row["text"].get<std::string>());
    // Sealed by another identity (the store outlived a reset): it cannot be sent as this one.
    if (!plain) continue;
    row["text"] = std::string(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
    out.push_back(std::move(row));
  }
  return out;
}

// Deletes the texts and returns null, not the texts themselves, so the caller must have read them
// with pending_list beforehand.
Result<Json> pending_take(const Args& args, Context& ctx) {
  const std::vector<std::string> ids = args.text_list("ids");
  if (ids.size() > kMaxOutboxRemove) return err("invalid ids: more than 1000");
  const std::string list = Json(ids).dump();
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    TW_TRY(secure_delete(conn, "DELETE FROM pending_texts WHERE id IN (SELECT value FROM json_each(?1))", list));
    return Json(nullptr);
  });
}

Result<Json> mailbox_seal(const Args& args, Context& ctx) {
  const std::string recipient = args.text("recipientPeerId"), frame = args.text("frame");
  TW_TRY(check_peer_id(recipient));
  if (frame.empty() || frame.size() > kMaxFrameBytes) return err("invalid frame: empty or over 262144 bytes");
  const std::int64_t now = now_seconds(ctx);
  // Ends up as the usable key with the earliest end: of two valid keys ending at 900 and 600, the
  // second is taken, whatever their order in the list.
  std::optional<KeyRecord> chosen;
  for (const Json& item : args.record_list("keys")) {
    auto record = key_from_json(item);
    // Parsing has to come first, as the other tests read the record. The owner test is needed
    // besides the signature, since a key correctly signed by someone else would otherwise pass.
    // Unfit records are skipped, not reported.
    if (!record || record->owner != recipient || !usable_for_sealing(*record, now) || !key_record_signed(*record)) {
      continue;
    }
    // The key whose period ends first: the one its owner calls current.
    if (!chosen || record->valid_until < chosen->valid_until) chosen = *record;
  }
  if (!chosen) return err("no valid mailbox key");
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  // The sender's signing key and peer id go in as well, which is how mailbox_open can report who
  // sent the frame.
  auto sealed = seal(*chosen, (*keys)->signing.span(), (*keys)->peer_id, now, frame);
  if (!sealed) return err(sealed.error());
  // The macro's length includes a terminating NUL, which sodium_bin2base64 also writes. Three
  // bytes need a buffer of 5, cut to 4 characters below.
  std::string base64(sodium_base64_ENCODED_LEN(sealed->envelope.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), sealed->envelope.data(), sealed->envelope.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  base64.resize(base64.size() - 1);  // the terminating NUL
  return Json{{"envelope", base64}, {"envelopeId", sealed->envelope_id}, {"keyId", chosen->key_id}};
}

// Opens an envelope and refuses one already marked, but does not mark it itself. Until the caller
// runs mailbox_mark_opened, the same envelope opens again, so a frame is not lost if handling it
// is interrupted.
Result<Json> mailbox_open(const Args& args, Context& ctx) {
  const std::string text = args.text("envelope");
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough. It is cut to the decoded length afterwards.
  Bytes envelope(text.size());
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is given, so line breaks or trailing
  // text make the decoding fail.
  if (text.empty() || sodium_base642bin(envelope.data(), envelope.size(), text.data(), text.size(), nullptr, &length,
                                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return err("invalid envelope base64");
  }
  envelope.resize(length);
  // Read from the envelope before anything is decrypted, as it decides which stored secret to
  // fetch.
  auto key_id = envelope_key_id(envelope);
  if (!key_id) return err(key_id.error());
  auto keys = identity_keys(ctx);
  if (!keys) return err(keys.error());
  const std::int64_t now = now_seconds(ctx);
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto rows = query_list(
        conn, "SELECT secret, valid_until FROM mailbox_keys WHERE key_id = ?1",
        [](RowReader& r) {
          return Json::array({r.text(0), r.int64(1)});
        },
        *key_id);
    if (!rows) return err(rows.error());
    if (rows->empty()) return err("unknown mailbox key");
    // The row may outlast its time, because expired keys are removed only when mailbox_keys runs.
    if (deletable((*rows)[0][1].get<std::int64_t>(), now)) return err("mailbox key expired");
    auto secret = open_at_rest((*keys)->at_rest, "mailbox-key", *key_id, (*rows)[0][0].get<std::string>());
    // The span below has a fixed extent of 32 bytes, so a secret of another length must stop here.
    if (!secret || secret->size() != 32) return err("stored secret unreadable");
    auto opened = open(envelope, std::span<const std::uint8_t, 32>(secret->data(), 32), (*keys)->peer_id);
    // Wiped before the result is looked at, so that it happens whether or not the envelope opened.
    sodium_memzero(secret->data(), secret->size());
    if (!opened) return err(opened.error());
    // The envelope id comes from the opened result, which is why this test follows the decryption.
    auto seen = query_list(
        conn, "SELECT 1 FROM mailbox_opened WHERE envelope_id = ?1", [](RowReader& r) { return Json(r.int64(0)); },
        opened->envelope_id);
    if (!seen) return err(seen.error());
    if (!seen->empty()) return err("envelope already opened");
    return Json{{"senderPeerId", opened->sender},
                {"frame", opened->frame},
                {"sentAt", opened->sent_at},
                {"envelopeId", opened->envelope_id},
                {"keyId", opened->key_id}};
  });
}

// An unknown key id is not an error: the envelope is still remembered, with the time counted from
// now instead of from the key's end.
Result<Json> mailbox_mark_opened(const Args& args, Context& ctx) {
  const std::string envelope_id = args.text("envelopeId"), key_id = args.text("keyId");
  // The constant counts bytes, and each byte is two hex digits.
  if (!is_lower_hex(envelope_id, 2 * kEnvelopeIdBytes)) return err("invalid envelopeId");
  const std::int64_t now = now_seconds(ctx);
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto rows = query_list(
        conn, "SELECT valid_until FROM mailbox_keys WHERE key_id = ?1", [](RowReader& r) { return Json(r.int64(0)); },
        key_id);
    if (!rows) return err(rows.error());
    // Remembered as long as its key can open it; after that it cannot open.
    const std::int64_t until = rows->empty() ? now : (*rows)[0].get<std::int64_t>();
    // For a key ending at 1000 this is 1000 plus the envelope lifetime and the allowed clock skew.
    // mailbox_keys deletes the row at the first run at or after that time.
    const std::int64_t forget_at = until + kEnvelopeTtlSeconds + kClockSkewSeconds;
    // Marking the same envelope again changes nothing; the first forget_at stays.
    return db::support::null_on(execute(
        conn, "insert failed: ", "INSERT OR IGNORE INTO mailbox_opened (envelope_id, forget_at) VALUES (?1, ?2)",
        envelope_id, forget_at));
  });
}

}  // namespace tarnwick::mailbox::commands
