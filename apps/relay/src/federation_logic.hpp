// One relay-to-relay link (apps/relay/README.md, "Federation"): mutual authentication by
// signed challenges over both relays' Ed25519 keys, then presence and signal exchange.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "client_logic.hpp"
#include "crypto.hpp"
#include "shared_state.hpp"

namespace relay {

class federation_logic {
 public:
  using clock = std::chrono::steady_clock;
  enum class role { dialer, acceptor };

  // For a dialer, `expected_key` is the configured key of the partner it dialled.
  federation_logic(shared_state& state, const crypto::key_pair& key, role r, std::uint64_t link_id,
                   std::string expected_key, std::string remote, clock::time_point now);
  ~federation_logic();
  federation_logic(const federation_logic&) = delete;
  federation_logic& operator=(const federation_logic&) = delete;

  void attach(std::weak_ptr<channel> ch) { ch_ = std::move(ch); }
  // The WebSocket is open: a dialer sends its hello.
  void on_open();
  void on_frame(std::string_view text, clock::time_point now);
  void on_binary_frame(clock::time_point now);
  void on_tick(clock::time_point now);
  void on_closed();
  // True once the link authenticated (the dialer resets its back-off then).
  bool was_up() const { return was_up_; }
  // Largest frame the transport reads: a client's until the partner proved its key, so a
  // stranger cannot make the relay buffer a partner-sized frame.
  std::size_t frame_cap() const {
    const auto& lim = state_.cfg().lim;
    return phase_ == phase::up ? lim.max_federation_frame_bytes : lim.max_frame_bytes;
  }
  static std::chrono::milliseconds tick_period(const timing& t) { return client_logic::tick_period(t); }
  // A link carries one frame for each peer that comes or goes here: when every client of this
  // relay reconnects at once (after a restart), two for each connection it may hold arrive
  // within a second or two, on top of what a client's queue holds, and a snapshot besides.
  static std::size_t queue_frames(const limits& lim) { return lim.max_queue_frames + 2 * lim.max_connections; }
  static std::size_t queue_bytes(const limits& lim) { return lim.max_queue_bytes + lim.max_federation_frame_bytes; }

  bool authenticated() const { return phase_ == phase::up; }
  const std::string& partner_key() const { return partner_.public_key; }

  // The text both sides sign (README): binds the role, both nonces and both keys.
  static std::vector<unsigned char> auth_message(std::string_view role, std::string_view dialer_nonce,
                                                 std::string_view acceptor_nonce, std::string_view dialer_key,
                                                 std::string_view acceptor_key);

 private:
  enum class phase { hello, challenge, auth, up, closing };
  void send(frame_ptr f);
  void fail(std::string_view why);
  void on_hello(const json& j);
  void on_challenge(const json& j);
  void on_auth(const json& j);
  void on_link_frame(const std::string& type, const json& j);
  bool read_hello_fields(const json& j);

  shared_state& state_;
  const crypto::key_pair& key_;
  const role role_;
  const std::uint64_t link_id_;
  const std::string expected_key_;
  const std::string remote_;
  std::weak_ptr<channel> ch_;
  phase phase_;
  partner_hello partner_;
  std::string dialer_nonce_;
  std::string acceptor_nonce_;
  clock::time_point auth_deadline_;
  clock::time_point last_rx_;
  clock::time_point next_ping_;
  bool was_up_ = false;
};

}  // namespace relay
