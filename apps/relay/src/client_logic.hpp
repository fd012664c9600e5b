// The relay's side of one client connection: register, signed challenge,
// then signals, location updates and the heartbeat. No sockets: the transport feeds it
// frames and clock ticks and gives it a channel to answer on.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "rate_limiter.hpp"
#include "shared_state.hpp"

namespace relay {

class client_logic {
 public:
  using clock = std::chrono::steady_clock;

  client_logic(shared_state& state, std::uint64_t id, std::string remote, clock::time_point now);
  ~client_logic();
  client_logic(const client_logic&) = delete;
  client_logic& operator=(const client_logic&) = delete;

  // The channel must outlive nothing: the logic only holds a weak pointer.
  void attach(std::weak_ptr<channel> ch) { ch_ = std::move(ch); }
  void on_open() {}
  void on_frame(std::string_view text, clock::time_point now);
  void on_binary_frame(clock::time_point now);
  void on_tick(clock::time_point now);
  // The connection is gone: leave the state (sends "peer-left" where due).
  void on_closed();

  bool logged_in() const { return phase_ == phase::logged_in; }
  bool closing() const { return phase_ == phase::closing; }
  bool was_up() const { return was_up_; }
  // Largest frame the transport reads on this connection.
  std::size_t frame_cap() const { return state_.cfg().lim.max_frame_bytes; }
  // How often the transport should call on_tick.
  static std::chrono::milliseconds tick_period(const timing& t);
  // The caps of the connection's write queue: entries (a batch is one) and bytes.
  static std::size_t queue_frames(const limits& lim) { return lim.max_queue_frames; }
  static std::size_t queue_bytes(const limits& lim) { return lim.max_queue_bytes; }

 private:
  enum class phase { awaiting_register, awaiting_response, logged_in, closing };

  void send(frame_ptr f);
  void refuse(std::string_view message);  // "error" frame, then close
  void error(std::string_view message, clock::time_point now);
  void on_register(const json& j);
  void on_challenge_response(const json& j, clock::time_point now);
  void on_signal(const json& j, std::size_t frame_bytes, clock::time_point now);

  shared_state& state_;
  const std::uint64_t id_;
  const std::string remote_;
  std::weak_ptr<channel> ch_;
  phase phase_ = phase::awaiting_register;
  login_info pending_;
  std::string nonce_;
  clock::time_point login_deadline_;
  clock::time_point last_rx_;
  clock::time_point next_ping_;
  clock::time_point next_error_{};
  token_bucket raw_;  // every frame, before it is parsed
  token_bucket signals_;
  token_bucket frames_;
  token_bucket signal_bytes_;
  bool was_up_ = false;
};

}  // namespace relay
