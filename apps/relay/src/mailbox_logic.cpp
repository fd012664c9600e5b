/*
 * Keeps mailboxes of envelopes for peers to collect later, and speaks the JSON protocol that
 * reaches them. A session parses and checks a connection's frames, then calls the service, whose
 * one mutex guards the store, the deposit rates and the lists of watching connections. Deposits
 * are authorised by a token alone; owner operations need a signature over a nonce the session
 * handed out before, and each answer to one brings the next nonce. Collecting also registers the
 * connection as a watcher, which a later deposit notifies once, until it collects again. Closing
 * the session removes its watchers.
 */
#include "mailbox_logic.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto.hpp"
#include "log.hpp"

namespace relay {

using mailbox::status;

namespace {

// Rows removed per transaction by the sweep: small enough that a deposit waiting for the
// lock waits for one batch only.
constexpr std::size_t kSweepBatch = 500;

// The raw bytes of the id, not its hex form, as the key of the watcher maps.
std::string key_of(const mailbox::box_id& id) { return std::string(id.begin(), id.end()); }

}  // namespace

// ---- mailbox_service ---------------------------------------------------------

mailbox_service::mailbox_service(mailbox_config cfg, std::unique_ptr<mailbox::store> store, clock_source clock)
    : cfg_(std::move(cfg)), clock_(std::move(clock)), store_(std::move(store)) {}

// The stats are read under the same lock as the creation, so no deposit can slip in between. They
// are left untouched when the creation fails.
status mailbox_service::create(const mailbox::box_id& id, const mailbox::box_owner_key& owner, mailbox::time_point now,
                               mailbox::mailbox_stats* stats) {
  std::lock_guard lock(mutex_);
  const auto st = store_->create(id, owner, now);
  if (st == status::ok && stats)
    if (const auto s = store_->stats(id)) *stats = *s;
  return st;
}

std::optional<mailbox::box_owner_key> mailbox_service::owner_of(const mailbox::box_id& id) {
  std::lock_guard lock(mutex_);
  return store_->owner_of(id);
}

status mailbox_service::remove(const mailbox::box_id& id) {
  std::lock_guard lock(mutex_);
  const auto st = store_->remove(id);
  // Only once the mailbox is really gone: after a failed removal its watchers must still be told
  // of deposits.
  if (st == status::ok) drop_watchers(id);
  return st;
}

status mailbox_service::add_token(const mailbox::box_id& id, const mailbox::box_token& token, mailbox::time_point now) {
  std::lock_guard lock(mutex_);
  return store_->add_token(id, token, now);
}

status mailbox_service::withdraw_token(const mailbox::box_id& id, const mailbox::box_token& token,
                                       mailbox::time_point now) {
  std::lock_guard lock(mutex_);
  const auto st = store_->withdraw_token(id, token, now);
  // A withdrawn token can deposit nothing more, so its bucket goes at once instead of waiting for
  // the sweep.
  if (st == status::ok) rates_.erase(rate_key(id, token));
  return st;
}

// A 16-byte hash of the mailbox id followed by the token. Both have a fixed length, so two
// different pairs never feed the hash the same bytes, and the rate map holds no tokens.
std::string mailbox_service::rate_key(const mailbox::box_id& id, const mailbox::box_token& token) {
  std::array<unsigned char, 16> h{};
  crypto_generichash_state s;
  crypto_generichash_init(&s, nullptr, 0, h.size());
  crypto_generichash_update(&s, id.data(), id.size());
  crypto_generichash_update(&s, token.data(), token.size());
  crypto_generichash_final(&s, h.data(), h.size());
  return std::string(h.begin(), h.end());
}

// A token bucket on calendar time: a clock set back refills nothing (it never goes negative).
bool mailbox_service::take_deposit(const std::string& key, std::int64_t now_ms) {
  // A new key starts with a full bucket, so the first deposits may come as one burst.
  auto [it, fresh] = rates_.try_emplace(key, bucket{cfg_.deposit_burst, now_ms});
  auto& b = it->second;
  if (!fresh) {
    // With a rate of 0.5 a second, a bucket at 0.2 tokens reaches 1.2 after 2 seconds: the deposit
    // passes and leaves 0.2. The refill stops at the burst size.
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ms - b.last_ms)) / 1000.0;
    b.tokens = std::min(cfg_.deposit_burst, b.tokens + elapsed * cfg_.deposit_rate);
    // Keeping the later time means that seconds already credited are not credited again when a
    // clock that was set back catches up.
    b.last_ms = std::max(b.last_ms, now_ms);
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Checks size and token, charges the rate, stores, then picks the watchers to notify, all under
// one lock. The caller learns the reason for a refusal from st; when rate limited, st is still ok
// and only the result tells.
mailbox_service::deposit_result mailbox_service::deposit(const mailbox::box_id& id, const mailbox::box_token& token,
                                                         const std::vector<unsigned char>& data,
                                                         mailbox::time_point now, status* st) {
  std::vector<std::shared_ptr<channel>> tell;
  {
    std::lock_guard lock(mutex_);
    // The token first: only a valid one gets a rate entry, so strangers cannot grow the map.
    *st = data.size() > store_->limits().max_envelope_bytes || data.empty() ? status::too_large
                                                                            : store_->check_token(id, token);
    if (*st != status::ok) return deposit_result::refused;
    // Charged before the store is tried, so a deposit refused by a full mailbox uses up a token of
    // the bucket too.
    if (!take_deposit(rate_key(id, token), mailbox::to_ms(now))) return deposit_result::rate_limited;
    *st = store_->deposit(id, token, data, now);
    if (*st != status::ok) return deposit_result::refused;
    if (const auto w = watchers_.find(key_of(id)); w != watchers_.end())
      for (auto& v : w->second)
        if (!v.told)
          if (auto ch = v.ch.lock()) {
            // Set under the lock, so of several deposits in a row only the first notifies this
            // watcher; its next collect decides whether it is told again. A channel that is gone
            // is skipped and stays unmarked.
            v.told = true;
            tell.push_back(std::move(ch));
          }
  }
  // Sent after the lock is released, so the service's mutex is not held while channels are called.
  // The shared pointers in tell keep the channels alive until then.
  if (!tell.empty()) {
    const auto notice = protocol::mailbox_changed_frame(crypto::to_hex(id.data(), id.size()));
    for (auto& ch : tell) ch->send(notice);
  }
  return deposit_result::stored;
}

// Reads a page and registers the connection as a watcher of the mailbox. The page is held to the
// configured number of envelopes and bytes, whatever limit the caller asks for; a failed read
// registers nothing.
mailbox::page mailbox_service::collect(conn_id conn, const std::weak_ptr<channel>& ch, const mailbox::box_id& id,
                                       std::uint64_t after, std::size_t limit, mailbox::time_point now) {
  std::lock_guard lock(mutex_);
  auto page = store_->collect(id, after, std::min(limit, cfg_.page_envelopes), cfg_.page_bytes, now);
  if (page.st != status::ok) return page;
  // Under the same lock as the read: a deposit after it finds the watcher ready to be told.
  auto& list = watchers_[key_of(id)];
  // One entry for each connection and mailbox, however often it collects. A new entry goes into
  // both maps, which must agree because unwatch finds a connection's mailboxes through
  // watched_by_.
  auto it = std::find_if(list.begin(), list.end(), [&](const watcher& w) { return w.conn == conn; });
  if (it == list.end()) {
    list.push_back({conn, ch, false});
    watched_by_[conn].push_back(key_of(id));
    it = list.end() - 1;
  }
  // With more envelopes waiting the owner has to collect again anyway, so it counts as told; after
  // the last page the next deposit notifies it.
  it->told = page.more;
  return page;
}

status mailbox_service::ack(const mailbox::box_id& id, const std::vector<std::uint64_t>& seqs, mailbox::time_point now,
                            std::size_t* removed) {
  std::lock_guard lock(mutex_);
  return store_->ack(id, seqs, now, removed);
}

// The caller must hold mutex_. Takes the mailbox out of each watcher's list in watched_by_ first,
// while the key and the watchers can still be read from the entry erased at the end.
void mailbox_service::drop_watchers(const mailbox::box_id& id) {
  const auto it = watchers_.find(key_of(id));
  if (it == watchers_.end()) return;
  for (const auto& w : it->second) {
    auto& mine = watched_by_[w.conn];
    mine.erase(std::remove(mine.begin(), mine.end(), it->first), mine.end());
    // An empty list must not stay behind, since watching() takes the mere presence of the
    // connection for a yes.
    if (mine.empty()) watched_by_.erase(w.conn);
  }
  watchers_.erase(it);
}

// The counterpart of drop_watchers, from the connection's side: removes it from every mailbox it
// watches and drops watcher lists that become empty. Does nothing for a connection that never
// collected.
void mailbox_service::unwatch(conn_id conn) {
  std::lock_guard lock(mutex_);
  const auto it = watched_by_.find(conn);
  if (it == watched_by_.end()) return;
  for (const auto& key : it->second) {
    const auto w = watchers_.find(key);
    if (w == watchers_.end()) continue;
    auto& list = w->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const watcher& v) { return v.conn == conn; }), list.end());
    if (list.empty()) watchers_.erase(w);
  }
  watched_by_.erase(it);
}

bool mailbox_service::watching(conn_id conn) const {
  std::lock_guard lock(mutex_);
  return watched_by_.count(conn) != 0;
}

// Removes expired rows batch by batch, then the rate buckets that no longer matter, and returns
// the number of rows.
std::size_t mailbox_service::sweep(mailbox::time_point now) {
  std::size_t total = 0;
  while (true) {
    // Locked anew for each batch, so that other callers get a turn in between.
    std::lock_guard lock(mutex_);
    const auto n = store_->expire(now, kSweepBatch);
    total += n;
    // A short batch means nothing expired is left: 1200 rows go as 500, 500 and 200, while exactly
    // 1000 take a third, empty pass.
    if (n < kSweepBatch) break;
  }
  std::lock_guard lock(mutex_);
  // A bucket that has refilled is the same as none.
  const auto now_ms = mailbox::to_ms(now);
  for (auto it = rates_.begin(); it != rates_.end();) {
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ms - it->second.last_ms)) / 1000.0;
    // With a burst of 10 and a rate of 0.5 a second, a bucket left at 4 tokens is full again after
    // 12 seconds. Erasing it changes nothing, because take_deposit would create a full one.
    if (it->second.tokens + elapsed * cfg_.deposit_rate >= cfg_.deposit_burst)
      it = rates_.erase(it);
    else
      ++it;
  }
  return total;
}

std::uint64_t mailbox_service::total_bytes() const {
  std::lock_guard lock(mutex_);
  // The totals can be asked for without a store and are then 0; the operations above need one.
  return store_ ? store_->total_bytes() : 0;
}

std::size_t mailbox_service::mailbox_count() const {
  std::lock_guard lock(mutex_);
  return store_ ? store_->mailbox_count() : 0;
}

// ---- mailbox_session ---------------------------------------------------------

namespace {

// 64 lower-case hex characters: a mailbox id, a token, a key.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> hex_field(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() != 2 * N) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // Cannot fail here: the length is even and each character was checked. The check is stricter
  // than from_hex, which takes upper case too, so each value has one spelling and the text can be
  // signed as it was sent.
  const auto bytes = crypto::from_hex(s);
  std::array<unsigned char, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Accepts whole numbers from 0 to 2^53, the range a double holds exactly. A negative number, a
// fraction or a numeric string gives nullopt.
std::optional<std::uint64_t> count_field(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
  if (it->is_number_integer() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v > (1ull << 53)) return std::nullopt;
  return v;
}

std::string base64(const std::vector<unsigned char>& data) {
  // The length from libsodium includes the terminating NUL: 5 for a single byte, of which 4
  // characters remain.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Standard base64 with padding, at most `max_bytes` decoded; nullopt otherwise.
std::optional<std::vector<unsigned char>> unbase64(const std::string& text, std::size_t max_bytes) {
  // Base64 spends 4 characters on each started group of 3 bytes, so a maximum of 4 bytes allows (4
  // + 2) / 3 * 4 = 8 characters. Checked first, so an oversized text costs no allocation.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium stops at the first character that is not base64 and can
  // still report success, so the end must also be that of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// What each owner operation signs after the nonce (protocol::mailbox_owner_message).
struct owner_op {
  const char* type;
  const char* op;
};
// Maps the frame type to the operation name that is signed. on_frame also uses it to recognise
// owner operations, so a new one needs an entry here and its branches in on_owner_op.
constexpr owner_op kOwnerOps[] = {
    {"mailbox-create", "create"},
    {"mailbox-token-add", "token-add"},
    {"mailbox-token-withdraw", "token-withdraw"},
    {"mailbox-collect", "collect"},
    {"mailbox-ack", "ack"},
    {"mailbox-delete", "delete"},
};

const char* op_of(const std::string& type) {
  for (const auto& o : kOwnerOps)
    if (type == o.type) return o.op;
  return nullptr;
}

}  // namespace

// Drops the frame when the channel is already gone.
void mailbox_session::send(frame_ptr f) {
  if (auto ch = ch_.lock()) ch->send(std::move(f));
}

// Answers a frame refused for its rate. The request id is echoed only when valid, otherwise it is
// null.
void mailbox_session::rate_limited(const json& j) {
  const auto rid = j.find("requestId");
  const json id = rid != j.end() && protocol::valid_request_id(*rid) ? *rid : json(nullptr);
  send(protocol::mailbox_error_frame(id, {}, "rate-limited", "too many frames: try again later"));
}

// Runs once. Frames after it are ignored, so a late collect cannot register the closed connection
// as a watcher again.
void mailbox_session::on_closed() {
  if (closed_) return;
  closed_ = true;
  if (svc_ && svc_->enabled()) svc_->unwatch(conn_);
}

// The caller must have made sure that "type" is present and a string. An invalid request id is
// refused before anything else and is not echoed; a missing one is answered with null.
void mailbox_session::on_frame(const json& j) {
  if (closed_) return;
  const std::string& type = j["type"].get_ref<const std::string&>();
  const auto rid = j.find("requestId");
  if (rid != j.end() && !protocol::valid_request_id(*rid)) {
    send(protocol::mailbox_error_frame(nullptr, {}, "invalid", "invalid requestId"));
    return;
  }
  const json id = rid != j.end() ? *rid : json(nullptr);
  if (!svc_ || !svc_->enabled()) {
    send(protocol::mailbox_error_frame(id, {}, "disabled", "this relay keeps no mailboxes"));
    return;
  }
  if (type == "mailbox-nonce-request")
    on_nonce_request(j);
  else if (type == "mailbox-deposit")
    on_deposit(j);
  else if (op_of(type))
    on_owner_op(j, type);
  else
    send(protocol::mailbox_error_frame(id, {}, "invalid", "unknown mailbox frame type"));
}

// Replaces an unused nonce, so only the latest one handed out can be signed.
void mailbox_session::on_nonce_request(const json& j) {
  nonce_ = crypto::random_hex(32);
  send(protocol::mailbox_reply_frame("mailbox-nonce", j.value("requestId", json(nullptr)), {}, json::object(), nonce_));
}

// Needs no nonce or signature: knowing the token is enough. Fields are checked in turn, and once
// the mailbox id is known to be valid the errors name it.
void mailbox_session::on_deposit(const json& j) {
  const json rid = j.value("requestId", json(nullptr));
  const auto id = hex_field<mailbox::id_bytes>(j, "mailboxId");
  if (!id) return send(protocol::mailbox_error_frame(rid, {}, "invalid", "invalid mailboxId"));
  const std::string id_hex = j["mailboxId"];
  const auto token = hex_field<mailbox::token_bytes>(j, "token");
  if (!token) return send(protocol::mailbox_error_frame(rid, id_hex, "invalid", "invalid token"));
  const auto data_it = j.find("data");
  if (data_it == j.end() || !data_it->is_string())
    return send(protocol::mailbox_error_frame(rid, id_hex, "invalid", "invalid data"));
  const auto max = svc_->cfg().quota.max_envelope_bytes;
  // Longer than the largest envelope's base64: too large, whatever it holds.
  if (data_it->get_ref<const std::string&>().size() > (max + 2) / 3 * 4)
    return send(
        protocol::mailbox_error_frame(rid, id_hex, "too-large", "envelope over " + std::to_string(max) + " bytes"));
  // The bound above counts whole groups of characters, so the service measures the decoded bytes
  // again.
  const auto data = unbase64(data_it->get_ref<const std::string&>(), max);
  if (!data) return send(protocol::mailbox_error_frame(rid, id_hex, "invalid", "data is not base64"));
  status st = status::ok;
  switch (svc_->deposit(*id, *token, *data, svc_->now(), &st)) {
    case mailbox_service::deposit_result::stored:
      return send(protocol::mailbox_reply_frame("mailbox-deposited", rid, id_hex, json::object()));
    case mailbox_service::deposit_result::rate_limited:
      return send(protocol::mailbox_error_frame(rid, id_hex, "rate-limited", "too many deposits with this token"));
    case mailbox_service::deposit_result::refused:
      break;
  }
  static const std::unordered_map<status, std::string> messages{
      {status::unknown_mailbox, "no such mailbox"},
      {status::bad_token, "not a deposit token of this mailbox"},
      {status::full, "the mailbox is full"},
      {status::relay_full, "this relay's mailboxes are full"},
      {status::too_large, "envelope empty or over " + std::to_string(max) + " bytes"},
  };
  // A status without an entry is reported as a failure of the store, under its own code.
  const auto m = messages.find(st);
  send(protocol::mailbox_error_frame(rid, id_hex, mailbox::status_name(st),
                                     m != messages.end() ? m->second : "the store failed; try again"));
}

// Works in three steps: parse the arguments and rebuild the signed text from them, verify the
// signature, then run the operation. on_frame calls it only for types that op_of knows, so op is
// never null.
void mailbox_session::on_owner_op(const json& j, const std::string& type) {
  const json rid = j.value("requestId", json(nullptr));
  const std::string op = op_of(type);
  // The nonce is used once, whatever becomes of the request; every answer carries the next.
  const std::string used = std::move(nonce_);
  nonce_ = crypto::random_hex(32);
  const auto fail = [&](std::string_view mailbox_id, std::string_view code, std::string_view message) {
    send(protocol::mailbox_error_frame(rid, mailbox_id, code, message, nonce_));
  };

  const auto id = hex_field<mailbox::id_bytes>(j, "mailboxId");
  if (!id) return fail({}, "invalid", "invalid mailboxId");
  const std::string id_hex = j["mailboxId"];
  const auto sig = j.find("signature");
  // Only the length is checked here; whether it is hex is left to crypto::verify.
  if (sig == j.end() || !sig->is_string() || sig->get_ref<const std::string&>().size() != 128)
    return fail(id_hex, "invalid", "invalid signature field");

  // The operation's arguments, as signed.
  std::string args;
  std::optional<mailbox::box_owner_key> owner;
  std::optional<mailbox::box_token> token;
  std::uint64_t after = 0, limit = 0;
  std::vector<std::uint64_t> seqs;
  if (op == "create") {
    const auto it = j.find("ownerKey");
    if (it == j.end() || !it->is_string() || !crypto::is_valid_peer_id(it->get_ref<const std::string&>()))
      return fail(id_hex, "invalid", "invalid ownerKey: not an Ed25519 public key in lower-case hex");
    // is_valid_peer_id has already demanded 64 lower-case hex characters, so this yields a value.
    owner = hex_field<mailbox::owner_key_bytes>(j, "ownerKey");
    args = it->get<std::string>();
  } else if (op == "token-add" || op == "token-withdraw") {
    token = hex_field<mailbox::token_bytes>(j, "token");
    if (!token) return fail(id_hex, "invalid", "invalid token");
    args = j["token"].get<std::string>();
  } else if (op == "collect") {
    const auto a = count_field(j, "after");
    const auto l = count_field(j, "limit");
    if (!a) return fail(id_hex, "invalid", "invalid after");
    if (!l || *l == 0 || *l > svc_->cfg().page_envelopes)
      return fail(id_hex, "invalid", "invalid limit: 1 to " + std::to_string(svc_->cfg().page_envelopes));
    after = *a;
    limit = *l;
    // The numbers are written out again from their parsed values, so after 0 and limit 50 are
    // signed as "0", a line feed and "50", however the JSON was laid out.
    args = std::to_string(after) + "\n" + std::to_string(limit);
  } else if (op == "ack") {
    const auto it = j.find("seqs");
    if (it == j.end() || !it->is_array() || it->empty() || it->size() > svc_->cfg().page_envelopes)
      return fail(id_hex, "invalid", "invalid seqs: 1 to " + std::to_string(svc_->cfg().page_envelopes) + " numbers");
    for (std::size_t i = 0; i < it->size(); ++i) {
      // count_field looks a number up by name, so each element is wrapped in a small object to
      // pass the same range check.
      const json one{{"n", (*it)[i]}};
      const auto n = count_field(one, "n");
      if (!n || *n == 0) return fail(id_hex, "invalid", "invalid seqs: positive integers");
      seqs.push_back(*n);
      // The numbers are joined in the order sent: 3, 4 and 7 are signed as "3,4,7", without
      // spaces.
      if (i) args += ",";
      args += std::to_string(*n);
    }
  }

  // Before the first nonce is handed out this is empty, and a signature over an empty nonce could
  // be used again and again, so it is refused.
  if (used.empty()) return fail(id_hex, "bad-signature", "no owner nonce: send mailbox-nonce-request first");
  // Only create brings its own key, and signing with it proves that the sender holds the secret
  // half. For the others the stored key decides, not anything in the frame.
  if (!owner) {
    owner = svc_->owner_of(*id);
    if (!owner) return fail(id_hex, "unknown-mailbox", "no such mailbox");
  }
  // The signature covers the operation, the mailbox, the nonce and the arguments, so it cannot
  // serve for another request. Nothing has been changed in the store up to here.
  if (!crypto::verify(crypto::to_hex(owner->data(), owner->size()),
                      protocol::mailbox_owner_message(op, id_hex, used, args), sig->get_ref<const std::string&>()))
    return fail(id_hex, "bad-signature", "invalid signature");

  const auto now = svc_->now();
  // Turns a store status into an error frame; through fail it carries the next nonce, so the owner
  // can try again without asking for one.
  const auto refused = [&](status st) {
    static const std::unordered_map<status, std::string> messages{
        {status::unknown_mailbox, "no such mailbox"},
        {status::exists, "the mailbox id is taken by another key"},
        {status::relay_full, "this relay holds as many mailboxes as it may"},
        {status::too_many_tokens, "the mailbox holds as many tokens as it may"},
    };
    const auto m = messages.find(st);
    fail(id_hex, mailbox::status_name(st), m != messages.end() ? m->second : "the store failed; try again");
  };

  if (op == "create") {
    mailbox::mailbox_stats stats;
    const auto st = svc_->create(*id, *owner, now, &stats);
    if (st != status::ok) return refused(st);
    return send(protocol::mailbox_reply_frame("mailbox-created", rid, id_hex,
                                              json{{"envelopes", stats.envelopes}, {"bytes", stats.bytes}}, nonce_));
  }
  if (op == "token-add" || op == "token-withdraw") {
    const bool add = op == "token-add";
    const auto st = add ? svc_->add_token(*id, *token, now) : svc_->withdraw_token(*id, *token, now);
    if (st != status::ok) return refused(st);
    return send(protocol::mailbox_reply_frame(add ? "mailbox-token-added" : "mailbox-token-withdrawn", rid, id_hex,
                                              json::object(), nonce_));
  }
  if (op == "collect") {
    // Hands over the connection and its channel as well, since a successful collect also
    // subscribes it to the notices of later deposits.
    auto page = svc_->collect(conn_, ch_, *id, after, limit, now);
    if (page.st != status::ok) return refused(page.st);
    watching_ = true;
    json list = json::array();
    for (const auto& e : page.envelopes)
      list.push_back(json{{"seq", e.seq}, {"at", e.at_ms}, {"data", base64(e.data)}});
    return send(protocol::mailbox_reply_frame("mailbox-envelopes", rid, id_hex,
                                              json{{"envelopes", std::move(list)}, {"more", page.more}}, nonce_));
  }
  if (op == "ack") {
    // Tells the owner how many envelopes went.
    std::size_t removed = 0;
    const auto st = svc_->ack(*id, seqs, now, &removed);
    if (st != status::ok) return refused(st);
    return send(protocol::mailbox_reply_frame("mailbox-acked", rid, id_hex, json{{"removed", removed}}, nonce_));
  }
  // delete
  const auto st = svc_->remove(*id);
  // By now the service has dropped the mailbox's watchers, this connection among them if it was
  // one.
  if (st != status::ok) return refused(st);
  send(protocol::mailbox_reply_frame("mailbox-deleted", rid, id_hex, json::object(), nonce_));
}

}  // namespace relay
