// The relay's mailboxes on disk: one SQLite database in the state directory holding, per
// mailbox, its owner's Ed25519 key, the hashes of its deposit tokens and the envelopes
// waiting for collection (opaque bytes and the time each arrived). Nothing here names a
// peer: the mailbox id is chosen by its owner and is not its PeerId, and no envelope says
// which token brought it.
//
// Not thread-safe: one caller at a time (mailbox_service holds the lock). Times are
// calendar times passed in by the caller, because they outlive the process.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace relay::mailbox {

using wall_clock = std::chrono::system_clock;
using time_point = wall_clock::time_point;

inline constexpr std::size_t id_bytes = 32;
inline constexpr std::size_t token_bytes = 32;
inline constexpr std::size_t owner_key_bytes = 32;
using box_id = std::array<unsigned char, id_bytes>;
using box_token = std::array<unsigned char, token_bytes>;
using box_owner_key = std::array<unsigned char, owner_key_bytes>;

// What one mailbox and the whole store may hold. Every figure is a relay setting
// (config.hpp, README "Mailboxes").
struct quota {
  std::size_t max_envelopes = 5000;               // per mailbox
  std::uint64_t max_bytes = 32ull * 1024 * 1024;  // per mailbox, envelope bytes
  std::size_t max_envelope_bytes = 64 * 1024;     // one envelope
  std::size_t max_tokens = 1000;                  // deposit tokens per mailbox
  std::size_t max_mailboxes = 100000;             // on this relay
  std::uint64_t max_total_bytes = 4ull << 30;     // envelope bytes on this relay
  std::chrono::seconds ttl{14 * 24 * 3600};       // an envelope not collected is removed after
  std::chrono::seconds idle{90 * 24 * 3600};      // a mailbox its owner left alone is removed after
};

enum class status {
  ok,
  unknown_mailbox,
  exists,      // create: the id is taken by another owner key
  bad_token,   // not a token of that mailbox (never added, or withdrawn)
  full,        // the mailbox's envelope or byte quota
  relay_full,  // the store's byte total or mailbox count
  too_large,   // one envelope over max_envelope_bytes, or empty
  too_many_tokens,
  io_error,  // SQLite failed; nothing was changed
};
const char* status_name(status s);

struct envelope {
  std::uint64_t seq = 0;   // per mailbox, increasing in deposit order
  std::int64_t at_ms = 0;  // deposit time, Unix milliseconds
  std::vector<unsigned char> data;
};

struct page {
  status st = status::ok;
  std::vector<envelope> envelopes;
  bool more = false;  // envelopes after the last one returned wait as well
};

struct mailbox_stats {
  std::size_t envelopes = 0;
  std::uint64_t bytes = 0;
};

class store {
 public:
  // Opens or creates the database at `path` (WAL, synchronous=FULL; see the .cpp) and brings
  // its schema to the current version. Returns nullptr and sets `*error` when it cannot.
  static std::unique_ptr<store> open(const std::string& path, const quota& q, std::string* error);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  const quota& limits() const { return quota_; }

  // A new mailbox owned by `owner`. The same id with the same key again is ok (a retry
  // after a lost answer); with another key: exists. relay_full past max_mailboxes.
  [[nodiscard]] status create(const box_id& id, const box_owner_key& owner, time_point now);
  // Removes the mailbox, its tokens and its envelopes.
  [[nodiscard]] status remove(const box_id& id);
  [[nodiscard]] std::optional<box_owner_key> owner_of(const box_id& id);

  // Tokens are kept as their BLAKE2b hash, so that a copy of the database cannot deposit.
  // Adding one that is there is ok; withdrawing one that is not is ok too.
  [[nodiscard]] status add_token(const box_id& id, const box_token& token, time_point now);
  [[nodiscard]] status withdraw_token(const box_id& id, const box_token& token, time_point now);
  [[nodiscard]] status check_token(const box_id& id, const box_token& token);

  // Stores the envelope when the token is the mailbox's and every quota allows it. On ok the
  // envelope is committed to disk before this returns (*seq, when given, gets its number).
  [[nodiscard]] status deposit(const box_id& id, const box_token& token, const std::vector<unsigned char>& data,
                               time_point now, std::uint64_t* seq = nullptr);
  // Up to `max_count` envelopes after `after` (0: from the first), in order, together at most
  // `max_bytes` (but at least one). Envelopes older than the TTL are never returned, even
  // before the sweep removed them.
  [[nodiscard]] page collect(const box_id& id, std::uint64_t after, std::size_t max_count, std::size_t max_bytes,
                             time_point now);
  // Deletes the listed envelopes; numbers not in the mailbox are skipped. `*removed` gets how
  // many went.
  [[nodiscard]] status ack(const box_id& id, const std::vector<std::uint64_t>& seqs, time_point now,
                           std::size_t* removed = nullptr);
  [[nodiscard]] std::optional<mailbox_stats> stats(const box_id& id);

  // Removes up to `max_rows` envelopes past the TTL and mailboxes idle past `idle`, oldest
  // first. Returns how many rows went: the caller repeats while it is max_rows, letting
  // others use the store between batches.
  std::size_t expire(time_point now, std::size_t max_rows);

  std::uint64_t total_bytes() const { return total_bytes_; }
  std::size_t mailbox_count() const { return mailboxes_; }

 private:
  class stmt;
  struct statements;
  store(sqlite3* db, const quota& q);
  void migrate();
  void prepare();
  std::optional<std::int64_t> row_of(const box_id& id);
  void touch(std::int64_t row, time_point now);

  sqlite3* db_;
  quota quota_;
  std::unique_ptr<statements> st_;
  std::uint64_t total_bytes_ = 0;
  std::size_t mailboxes_ = 0;
};

// Milliseconds since the Unix epoch.
std::int64_t to_ms(time_point t);

}  // namespace relay::mailbox
