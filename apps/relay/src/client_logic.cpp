/*
 * Runs one client connection as a state machine that goes from registration through a signed
 * challenge to the logged-in phase, and can end in closing from any of them. Frames and ticks
 * arrive with the caller's time; replies leave through a weakly held channel, while login,
 * signals, maps and logout go to the shared state. Rate buckets are asked before a frame is acted
 * on, and ticks enforce the login deadline and the heartbeat. Once the phase is closing, later
 * frames and ticks do nothing.
 */
#include "client_logic.hpp"

#include <algorithm>

#include "crypto.hpp"
#include "log.hpp"

namespace relay {

// The raw bucket gets the sum of the signal and frame budgets (by default 50 + 10 a second, burst
// 240), so a client within both is not stopped by it.
client_logic::client_logic(shared_state& state, std::uint64_t id, std::string remote, clock::time_point now)
    : state_(state),
      id_(id),
      remote_(std::move(remote)),
      login_deadline_(now + state.cfg().time.login_timeout),
      last_rx_(now),
      next_ping_(now + state.cfg().time.ping_interval),
      raw_(state.cfg().lim.signal_rate + state.cfg().lim.frame_rate,
           state.cfg().lim.signal_burst + state.cfg().lim.frame_burst, now),
      signals_(state.cfg().lim.signal_rate, state.cfg().lim.signal_burst, now),
      frames_(state.cfg().lim.frame_rate, state.cfg().lim.frame_burst, now),
      signal_bytes_(state.cfg().lim.signal_bytes_rate, state.cfg().lim.signal_bytes_burst, now) {}

client_logic::~client_logic() { on_closed(); }

std::chrono::milliseconds client_logic::tick_period(const timing& t) {
  // A quarter of the shortest timeout bounds how late a deadline is noticed: the defaults give
  // 10000 / 4 = 2500, clamped to 1000 ms, and a 100 ms ping interval gives 25 ms.
  const auto shortest = std::min({t.login_timeout, t.ping_interval, t.pong_timeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void client_logic::send(frame_ptr f) {
  if (auto ch = ch_.lock()) ch->send(std::move(f));
}

void client_logic::refuse(std::string_view message) {
  // The first refusal wins. The phase changes before logout, so on_closed will not log the same id
  // out again.
  if (phase_ == phase::closing) return;
  log::info("refused " + remote_ + ": " + std::string(message));
  phase_ = phase::closing;
  state_.logout(id_);
  if (auto ch = ch_.lock()) {
    ch->send(protocol::error_frame(message));
    ch->close();
  }
}

// Error frames for dropped input, at most one per second so that they cannot be used to
// amplify a flood.
void client_logic::error(std::string_view message, clock::time_point now) {
  // One timer serves all messages: after an error at 10.0 s, a different one at 10.4 s is dropped
  // silently and one at 11.0 s goes out.
  if (now < next_error_) return;
  next_error_ = now + std::chrono::seconds(1);
  send(protocol::error_frame(message));
}

void client_logic::on_binary_frame(clock::time_point now) {
  if (phase_ == phase::closing) return;
  last_rx_ = now;
  if (!frames_.take(now)) return;
  error("binary frames are not part of the protocol", now);
}

void client_logic::on_frame(std::string_view text, clock::time_point now) {
  if (phase_ == phase::closing) return;
  last_rx_ = now;
  // A flood is refused before it costs a parse; each kind then has its own budget.
  if (!raw_.take(now)) {
    error("rate limited", now);
    return;
  }
  auto parsed = protocol::parse_frame(text);
  const bool is_signal = parsed && (*parsed)["type"] == "signal";
  // Unparsable input is charged to the frames bucket, and the raw token stays spent even when this
  // bucket refuses.
  if (!(is_signal ? signals_ : frames_).take(now)) {
    error("rate limited", now);
    return;
  }
  if (!parsed) {
    error("invalid frame: expected a JSON object with a string type", now);
    return;
  }
  const json& j = *parsed;
  // get_ref throws on a non-string, so this relies on parse_frame having rejected such a type.
  const std::string& type = j["type"].get_ref<const std::string&>();

  // Only logged_in leaves the switch. A second register before the answer changes neither pending_
  // nor the nonce, and an early pong is ignored.
  switch (phase_) {
    case phase::awaiting_register:
      if (type == "register")
        on_register(j);
      else if (type != "pong")
        error("not logged in", now);
      return;
    case phase::awaiting_response:
      if (type == "challenge-response")
        on_challenge_response(j, now);
      else if (type == "register")
        error("already registered", now);
      else if (type != "pong")
        error("not logged in", now);
      return;
    case phase::logged_in:
      break;
    case phase::closing:
      return;
  }

  if (type == "signal") {
    on_signal(j, text.size(), now);
  } else if (type == "pong") {
    // last_rx_ is all a pong needs to move.
  } else if (type == "geo-update") {
    const auto it = j.find("geo");
    const auto geo = it == j.end() ? std::nullopt : protocol::parse_geo(*it);
    if (!geo)
      error("invalid geo-update", now);
    else
      state_.geo_update(id_, *geo);
  } else if (type == "map-request") {
    state_.map_request(id_);
  } else if (type == "register" || type == "challenge-response") {
    error("already logged in", now);
  } else {
    error("unknown frame type", now);
  }
}

void client_logic::on_register(const json& j) {
  const auto pid = j.find("peerId");
  const auto name = j.find("displayName");
  const auto dev = j.find("deviceId");
  // All three required fields are checked before any is stored, and a failure closes the
  // connection instead of just answering with an error.
  if (pid == j.end() || !pid->is_string() || !crypto::is_valid_peer_id(pid->get_ref<const std::string&>()))
    return refuse("invalid peerId: not an Ed25519 public key in lower-case hex");
  if (name == j.end() || !name->is_string() || !protocol::valid_display_name(name->get_ref<const std::string&>()))
    return refuse("invalid displayName");
  if (dev == j.end() || !dev->is_string() || !protocol::valid_device_id(dev->get_ref<const std::string&>()))
    return refuse("invalid deviceId");
  pending_.peer_id = pid->get<std::string>();
  pending_.display_name = name->get<std::string>();
  pending_.device_id = dev->get<std::string>();
  if (const auto g = j.find("geo"); g != j.end()) pending_.geo = protocol::parse_geo(*g);  // a bad one is ignored
  if (const auto b = j.find("batches"); b != j.end() && b->is_boolean()) pending_.batches = b->get<bool>();
  nonce_ = crypto::random_hex(32);
  phase_ = phase::awaiting_response;
  send(protocol::challenge_frame(nonce_));
}

void client_logic::on_challenge_response(const json& j, clock::time_point now) {
  const auto sig = j.find("signature");
  const auto nonce = crypto::from_hex(nonce_);
  // The signature must match the key claimed in register, over this connection's nonce. There is
  // one attempt, as a failure closes.
  if (sig == j.end() || !sig->is_string() || !nonce ||
      !crypto::verify(pending_.peer_id, protocol::login_message(*nonce), sig->get_ref<const std::string&>()))
    return refuse("invalid signature");
  phase_ = phase::logged_in;
  was_up_ = true;
  nonce_.clear();
  last_rx_ = now;
  // Restarts the ping schedule set at connect, so the first ping comes a full interval after
  // login.
  next_ping_ = now + state_.cfg().time.ping_interval;
  // pending_ is moved from here and must not be read afterwards.
  state_.login(id_, ch_, std::move(pending_));
}

void client_logic::on_signal(const json& j, std::size_t frame_bytes, clock::time_point now) {
  const auto& lim = state_.cfg().lim;
  if (frame_bytes > lim.max_signal_bytes) {
    error("signal too large", now);
    return;
  }
  const auto target = j.find("targetPeerId");
  const auto payload = j.find("payload");
  if (target == j.end() || !target->is_string() || payload == j.end() || !protocol::valid_signal_payload(*payload)) {
    error("invalid signal", now);
    return;
  }
  const auto bytes = static_cast<double>(frame_bytes);
  // Charged only after size, target and payload have passed, so a signal refused for those costs
  // no bytes.
  if (!signal_bytes_.take(now, bytes)) {
    error("rate limited", now);
    return;
  }
  // A target that is gone is not an error worth a frame: the link's own timers retry.
  std::string target_device;
  if (const auto dev = j.find("targetDeviceId"); dev != j.end()) {
    if (!dev->is_string() || !protocol::valid_device_id(dev->get_ref<const std::string&>())) {
      error("invalid signal", now);
      return;
    }
    target_device = dev->get<std::string>();
  }
  std::size_t copies = 0;
  state_.signal(id_, target->get_ref<const std::string&>(), *payload, &copies, target_device);
  // The first copy is already paid: 2000 bytes to three connections take 2000 above and 4000 here.
  // The test also keeps copies - 1 from wrapping when nobody received it.
  if (copies > 1) signal_bytes_.charge(now, bytes * static_cast<double>(copies - 1));
}

void client_logic::on_tick(clock::time_point now) {
  if (phase_ == phase::closing) return;
  if (phase_ != phase::logged_in) {
    if (now >= login_deadline_) refuse("login timeout");
    return;
  }
  const auto& t = state_.cfg().time;
  // Any frame counts as life, not just a pong; the defaults drop a client after 30 + 10 = 40 s of
  // silence.
  if (now - last_rx_ >= t.ping_interval + t.pong_timeout) {
    log::info("heartbeat timeout for " + remote_ + ", dropping");
    refuse("heartbeat timeout");
    return;
  }
  if (now >= next_ping_) {
    next_ping_ = now + t.ping_interval;
    // Ahead of any bulk queued: the client closes after 40 s without one.
    if (auto ch = ch_.lock()) ch->send_urgent(protocol::ping_frame());
  }
}

void client_logic::on_closed() {
  // Runs again from the destructor, where the closing phase makes it harmless; state_ must
  // therefore outlive this object.
  if (phase_ == phase::logged_in) state_.logout(id_);
  phase_ = phase::closing;
}

}  // namespace relay
