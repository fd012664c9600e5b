// The relay's state: logged-in connections, the identities they belong to, the partner
// relays and the peers on them. Every operation takes the one mutex, gathers the frames it
// causes in an outbox and delivers them after releasing the lock, in the order of the
// operations.
//
// This class owns the lock and the verbs that take it. What needs no lock lives in parts of
// its own, each tested alone (tests/state_parts_test.cpp): the socket caps
// (connection_caps.hpp), who is shown (visibility.hpp), the shared peer frames and their
// cuts (peer_frames.hpp), the partner links (partners.hpp) and the map's JSON
// (network_map.hpp); the tuning constants are in config.hpp.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "config.hpp"
#include "connection_caps.hpp"
#include "partners.hpp"
#include "peer_frames.hpp"
#include "protocol.hpp"
#include "visibility.hpp"

namespace relay {

struct login_info {
  std::string peer_id;
  std::string display_name;
  std::string device_id;
  std::optional<geo_point> geo;
  // The client takes joins and leaves as "peer-delta" frames and asks for the network map.
  bool batches = false;
};

class shared_state {
 public:
  using conn_id = std::uint64_t;
  using clock = std::chrono::steady_clock;

  shared_state(const config& cfg, std::string own_public_key);

  const config& cfg() const { return cfg_; }
  // The time by the config's clock: what the transport hands the logic of each connection.
  clock::time_point now() const { return cfg_.clock.now(); }
  const std::string& public_key() const { return own_key_; }
  const std::string& public_url() const { return public_url_; }
  void set_public_url(std::string url);

  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  // Connection caps (connection_caps.hpp): every socket holds one slot until it is gone; an
  // accepted one also holds one of its address's slots (`address` empty: an outgoing socket,
  // not counted there).
  bool try_open_socket(const std::string& address = {}) { return caps_.try_open(address); }
  void socket_closed(const std::string& address = {}) { caps_.closed(address); }
  std::size_t open_sockets() const { return caps_.open(); }

  // ---- clients -------------------------------------------------------------
  // After a verified challenge answer. With the next flush of presence (presence_tick(), or at
  // once with a presence interval of 0) the new connection gets "peer-list", "ice-servers" and
  // "network-map", and those who did not see the peer before get it as joined.
  // A connection of the same peer and device that is still open is replaced (closed).
  void login(conn_id id, const std::weak_ptr<channel>& ch, login_info info);
  // No-op for a connection that is not (or no longer) logged in.
  void logout(conn_id id);
  enum class route { delivered, no_target, not_logged_in };
  // `copies`, when given, receives the number of connections and partner links the signal
  // was handed to.
  // Between devices of one identity (`target` is the sender's own id) the frame names the
  // sending device, and a non-empty `target_device` limits delivery to that device.
  route signal(conn_id from, const std::string& target, const json& payload, std::size_t* copies = nullptr,
               const std::string& target_device = {});
  bool geo_update(conn_id id, geo_point g);
  // "map-request": the (cached) network map to a connection that has had its peer list.
  void map_request(conn_id id);
  // Sends what changed in who is shown since the last flush: one change per connection
  // ("peer-delta" frames, or "peer-joined"/"peer-left" queued as one batch), and their first
  // lists to the connections logged in since.
  void presence_tick();
  bool logged_in(conn_id id) const;

  // ---- federation ----------------------------------------------------------
  bool is_partner_key(const std::string& key) const;
  std::optional<partner_config> partner_for_key(const std::string& key) const;
  bool partner_active(const std::string& key) const;
  // A link authenticated. Returns false when it loses to an existing link with the same
  // partner (the caller closes it). The winner gets this relay's peer snapshot.
  bool partner_up(std::uint64_t link_id, const std::weak_ptr<channel>& ch, const partner_hello& hello,
                  bool dialed_by_us);
  void partner_down(std::uint64_t link_id);
  void partner_snapshot(std::uint64_t link_id, std::vector<remote_peer> peers);
  void partner_peer(std::uint64_t link_id, remote_peer peer);
  void partner_peer_gone(std::uint64_t link_id, const std::string& peer_id);
  void partner_signal(std::uint64_t link_id, const std::string& from, const std::string& target, const json& payload,
                      const std::string& from_device = {}, const std::string& target_device = {});

  // ---- maps and health -----------------------------------------------------
  json health() const;
  json network_map_json() const;
  // Once per map interval: when the map changed since the last one, broadcasts it to the
  // connections that do not ask for it, and tells those that ask ("map-changed").
  void map_tick();
  json ice_servers_for(const std::string& peer_id) const;

  std::size_t logged_in_count() const;

 private:
  struct conn_entry {
    std::weak_ptr<channel> ch;
    std::string peer_id;
    std::string device_id;
    bool batches = false;
    bool listed = false;  // has had its peer list; gets changes of its own identity from then on
    // has had the peers shown (with its list, or later: flush_presence_locked()); gets their
    // changes from then on
    bool caught_up = false;
    // A client that asks for maps: the earliest its next map may go, and whether it asked
    // for one that waits for that.
    clock::time_point map_due{};
    bool map_wanted = false;
  };
  struct identity_entry {
    std::vector<conn_id> conns;
    std::string display_name;
    std::optional<geo_point> geo;
  };
  struct counts {
    std::size_t local = 0;
    std::size_t remote = 0;
  };

  void deliver_in_order(std::unique_lock<std::mutex>& lock, outbox& out);
  counts count_of(const std::string& peer_id) const;
  void emit_presence(const std::string& peer_id, counts before, counts after, conn_id exclude, outbox& out);
  peer_summary summary_of(const std::string& peer_id) const;
  bool immediate() const { return cfg_.time.presence_interval.count() == 0; }
  // Flushes presence when it is not batched, then delivers.
  void finish(std::unique_lock<std::mutex>& lock, outbox& out);
  void update_shown(const std::string& peer_id);
  void flush_presence_locked(outbox& out);
  class entry_cache;
  frame_ptr legacy_peer_list_for(const conn_entry& c, entry_cache& cache) const;
  frame_ptr own_frame(const conn_entry& c, const std::string& peer_id, bool joined) const;
  json local_peer_json(const std::string& peer_id, const identity_entry& e) const;
  frame_ptr relay_peer_frame_for(const std::string& peer_id) const;
  // Device ids of the identity's connections on partners (without those also here).
  std::vector<std::string> remote_devices_of(const std::string& peer_id) const;
  void broadcast_partners(const frame_ptr& f, outbox& out) const;
  void remove_conn(conn_id id, outbox& out);
  // "devices" to each connection of `peer_id` here: the device ids of its other connections.
  // `skip` gets none (it is sent its own elsewhere).
  void emit_devices(const std::string& peer_id, conn_id skip, outbox& out) const;
  frame_ptr devices_frame_for(conn_id id) const;
  void set_remote_peer(partner_link& p, remote_peer peer, outbox& out);
  void drop_remote_peer(partner_link& p, const std::string& peer_id, outbox& out);
  frame_ptr map_frame_locked();
  // The map a client that asks for maps gets at login: the whole map when it is small, else
  // the servers only and a "map-changed", so that it asks for the rest (map_request()).
  void add_login_map_locked(conn_entry& c, clock::time_point now, outbox& out);
  // The map to a client that asks for one, unless it had one within the ask period: then at
  // the end of it (map_tick()).
  void send_asked_map_locked(conn_entry& c, clock::time_point now, outbox& out);
  // Shortest time between two maps to one client that asks for them.
  clock::duration map_ask_period() const;
  // The map to the clients that do not ask for it, when it changed and the interval allows.
  void broadcast_map_locked(outbox& out);
  // The map; without its peers when `with_peers` is false (`peers`, when given, gets how
  // many the whole map lists).
  json map_json_locked(bool with_peers = true, std::size_t* peers = nullptr) const;
  void mark_map_dirty() { ++map_version_; }

  const config cfg_;
  const std::string own_key_;
  std::string public_url_;
  std::atomic<std::uint64_t> next_id_{0};
  connection_caps caps_;

  mutable std::mutex mutex_;
  // Taken before mutex_ is released, never the other way round (deliver_in_order).
  std::mutex delivery_mutex_;
  std::unordered_map<conn_id, conn_entry> conns_;
  std::unordered_map<std::string, identity_entry> local_;
  partner_table partners_;
  // Identities shown to clients (those visible longest, at most max_shown_peers), with the
  // changes of who is shown since the last flush.
  visibility visible_;
  // The connections still without a list.
  std::vector<conn_id> unlisted_;
  // Listed connections still waiting for the peers shown, oldest first, with when they were
  // listed.
  std::deque<std::pair<conn_id, clock::time_point>> catching_up_;
  std::uint64_t map_version_ = 1;
  std::uint64_t map_cache_version_ = 0;
  std::uint64_t map_sent_version_ = 0;
  std::uint64_t map_noticed_version_ = 0;  // the map version batching clients were last told of
  clock::time_point map_built_{};
  clock::time_point map_sent_at_{};
  frame_ptr map_cache_;
  frame_ptr map_servers_cache_;  // the cached map without its peers
  std::size_t map_cache_peers_ = 0;
  std::size_t askers_ = 0;  // listed connections that ask for maps
};

}  // namespace relay
