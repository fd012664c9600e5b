// The relay's side of mailboxes (README "Mailboxes"): the frames a connection sends for
// them, checked and answered, over the store. No sockets: a connection's logic hands its
// mailbox frames to a mailbox_session, which answers on the connection's channel.
//
// mailbox_service is shared by every connection (one lock around the store, the deposit
// rates and the connections that watch a mailbox); mailbox_session is one connection's part
// (its owner nonce). Neither keeps nor logs anything that ties a mailbox to a peer: a
// mailbox is owned by its key, not by the PeerId a connection may have logged in with.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "config.hpp"
#include "mailbox_store.hpp"

namespace relay {

class mailbox_service {
 public:
  using conn_id = std::uint64_t;

  // `store` null: mailboxes are off, and every mailbox frame is answered "disabled".
  // Calendar time is `clock`'s wall_now (the relay's one clock, clock.hpp).
  mailbox_service(mailbox_config cfg, std::unique_ptr<mailbox::store> store, clock_source clock = {});

  bool enabled() const { return store_ != nullptr; }
  const mailbox_config& cfg() const { return cfg_; }
  mailbox::time_point now() const { return clock_.wall_now(); }

  [[nodiscard]] mailbox::status create(const mailbox::box_id& id, const mailbox::box_owner_key& owner,
                                       mailbox::time_point now, mailbox::mailbox_stats* stats);
  [[nodiscard]] std::optional<mailbox::box_owner_key> owner_of(const mailbox::box_id& id);
  [[nodiscard]] mailbox::status remove(const mailbox::box_id& id);
  [[nodiscard]] mailbox::status add_token(const mailbox::box_id& id, const mailbox::box_token& token,
                                          mailbox::time_point now);
  [[nodiscard]] mailbox::status withdraw_token(const mailbox::box_id& id, const mailbox::box_token& token,
                                               mailbox::time_point now);

  enum class deposit_result { stored, refused, rate_limited };
  // The envelope is on disk when this returns stored; the connections watching the mailbox
  // get "mailbox-changed" (each once until it collects again). `*st` gets the refusal.
  [[nodiscard]] deposit_result deposit(const mailbox::box_id& id, const mailbox::box_token& token,
                                       const std::vector<unsigned char>& data, mailbox::time_point now,
                                       mailbox::status* st);
  // A page of envelopes. From then on the connection watches the mailbox: it is told of the
  // next deposit, once, unless this page left envelopes behind (it will collect again).
  [[nodiscard]] mailbox::page collect(conn_id conn, const std::weak_ptr<channel>& ch, const mailbox::box_id& id,
                                      std::uint64_t after, std::size_t limit, mailbox::time_point now);
  [[nodiscard]] mailbox::status ack(const mailbox::box_id& id, const std::vector<std::uint64_t>& seqs,
                                    mailbox::time_point now, std::size_t* removed);
  // The connection is gone: it watches nothing any more.
  void unwatch(conn_id conn);
  bool watching(conn_id conn) const;

  // Removes what expired (envelopes past the TTL, idle mailboxes) in batches, releasing the
  // lock between them; forgets deposit rates that have refilled. Returns the rows removed.
  std::size_t sweep(mailbox::time_point now);

  std::uint64_t total_bytes() const;
  std::size_t mailbox_count() const;

 private:
  struct watcher {
    conn_id conn = 0;
    std::weak_ptr<channel> ch;
    bool told = false;  // told of a deposit it has not collected since
  };
  struct bucket {
    double tokens = 0;
    std::int64_t last_ms = 0;
  };
  static std::string rate_key(const mailbox::box_id& id, const mailbox::box_token& token);
  bool take_deposit(const std::string& key, std::int64_t now_ms);
  void drop_watchers(const mailbox::box_id& id);

  const mailbox_config cfg_;
  const clock_source clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<mailbox::store> store_;
  // Deposit rate per (mailbox, token), keyed by a hash of both: tokens exist only as hashes
  // outside the frame that carried them. Only valid tokens get an entry, so the map is
  // bounded by the tokens the store holds.
  std::unordered_map<std::string, bucket> rates_;
  std::unordered_map<std::string, std::vector<watcher>> watchers_;  // by mailbox id bytes
  std::unordered_map<conn_id, std::vector<std::string>> watched_by_;
};

// One connection's mailbox frames. Not thread-safe (the connection's strand).
class mailbox_session {
 public:
  // `svc` null: mailboxes are off.
  mailbox_session(mailbox_service* svc, std::uint64_t conn_id) : svc_(svc), conn_(conn_id) {}
  ~mailbox_session() { on_closed(); }
  mailbox_session(const mailbox_session&) = delete;
  mailbox_session& operator=(const mailbox_session&) = delete;

  void attach(std::weak_ptr<channel> ch) { ch_ = std::move(ch); }
  // A frame whose type starts with "mailbox-": answered on the channel, always (every
  // request gets its reply or a "mailbox-error").
  void on_frame(const json& j);
  // A mailbox frame the connection's rate limit dropped: "mailbox-error" "rate-limited", so
  // that a depositor knows to try again.
  void rate_limited(const json& j);
  // Watching a mailbox (the connection stays open for its notices): it collected one. Kept
  // here, not asked of the service, so that a connection's timer never waits for the
  // store's lock (held through a deposit's fsync).
  bool watching() const { return watching_; }
  void on_closed();

 private:
  void send(frame_ptr f);
  void on_nonce_request(const json& j);
  void on_deposit(const json& j);
  void on_owner_op(const json& j, const std::string& type);

  mailbox_service* svc_;
  const std::uint64_t conn_;
  std::weak_ptr<channel> ch_;
  std::string nonce_;  // the owner nonce given last; used once
  bool watching_ = false;
  bool closed_ = false;
};

}  // namespace relay
