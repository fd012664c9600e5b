/*
 * Runs one link between two relays: first mutual authentication, then the exchange of peers and
 * signals. The dialer sends relay-hello with a nonce, the acceptor answers with a signed
 * relay-challenge, and the dialer closes the handshake with relay-auth; until then phase_ admits a
 * single frame type at each step. Once the link is up, frames become calls on the shared state
 * under link_id_. on_tick enforces the login deadline and the heartbeat. Each way out ends in the
 * closing phase, where further frames and ticks are ignored.
 */
#include "federation_logic.hpp"

#include "log.hpp"

namespace relay {

namespace {
// Opens each signed text, so a signature the relay key made for another purpose does not fit here.
// Both ends must use the same string, so changing it cuts off relays that still have the old one.
constexpr std::string_view auth_context = "tarnwick-relay-federation-v1";
// Devices of one identity a partner may name (more are ignored).
constexpr std::size_t max_partner_devices = 64;

// A missing field and one of the wrong type look the same to the caller.
std::optional<std::string> string_field(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Id and name are required and must be valid, or the whole peer is dropped. The location and
// device ids are extras, and bad ones do not cost the peer its entry.
std::optional<remote_peer> parse_remote_peer(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto pid = string_field(j, "peerId");
  auto name = string_field(j, "displayName");
  if (!pid || !name || !crypto::is_valid_peer_id(*pid) || !protocol::valid_display_name(*name)) return std::nullopt;
  remote_peer p{std::move(*pid), std::move(*name), std::nullopt, {}};
  if (const auto g = j.find("geo"); g != j.end()) p.geo = protocol::parse_geo(*g);
  // Optional: the device ids of the peer's connections there. Malformed ones are left out.
  if (const auto d = j.find("deviceIds"); d != j.end() && d->is_array())
    for (const auto& id : *d) {
      // Counts accepted ids, so malformed entries do not use up the allowance.
      if (p.device_ids.size() >= max_partner_devices) break;
      if (id.is_string() && protocol::valid_device_id(id.get_ref<const std::string&>()))
        p.device_ids.push_back(id.get<std::string>());
    }
  return p;
}
}  // namespace

// The role decides which frame is awaited first: the dialer has spoken already and waits for the
// challenge, the acceptor waits for a hello. The login deadline runs from construction and is not
// extended by frames.
federation_logic::federation_logic(shared_state& state, const crypto::key_pair& key, role r, std::uint64_t link_id,
                                   std::string expected_key, std::string remote, clock::time_point now)
    : state_(state),
      key_(key),
      role_(r),
      link_id_(link_id),
      expected_key_(std::move(expected_key)),
      remote_(std::move(remote)),
      phase_(r == role::dialer ? phase::challenge : phase::hello),
      auth_deadline_(now + state.cfg().time.login_timeout),
      last_rx_(now),
      next_ping_(now + state.cfg().time.ping_interval) {}

federation_logic::~federation_logic() { on_closed(); }

// The order is dialer before acceptor, whichever side calls, so both ends build the same bytes.
// The role word keeps one side's signature from being passed off as the other's, and the two
// nonces tie it to this handshake.
std::vector<unsigned char> federation_logic::auth_message(std::string_view role, std::string_view dialer_nonce,
                                                          std::string_view acceptor_nonce, std::string_view dialer_key,
                                                          std::string_view acceptor_key) {
  std::string text(auth_context);
  for (auto part : {role, dialer_nonce, acceptor_nonce, dialer_key, acceptor_key}) {
    text.push_back('\n');
    text.append(part);
  }
  return {text.begin(), text.end()};
}

void federation_logic::send(frame_ptr f) {
  if (auto ch = ch_.lock()) ch->send(std::move(f));
}

void federation_logic::fail(std::string_view why) {
  if (phase_ == phase::closing) return;
  log::warn("federation link " + remote_ + ": " + std::string(why));
  // Read before phase_ changes. Setting closing before partner_down means that a nested fail
  // returns at once and a later on_closed does not report the link down twice.
  const bool was_up = phase_ == phase::up;
  phase_ = phase::closing;
  if (was_up) state_.partner_down(link_id_);
  if (auto ch = ch_.lock()) {
    ch->send(protocol::error_frame(why));
    ch->close();
  }
}

static json own_hello_fields(const shared_state& st, const crypto::key_pair& key) {
  return json{{"publicKey", key.public_hex()},
              {"url", st.public_url()},
              {"version", TARNWICK_VERSION},
              {"geo", protocol::geo_json(st.cfg().geo)}};
}

void federation_logic::on_open() {
  if (role_ != role::dialer) return;
  // Kept because the acceptor's signature covers it and on_challenge rebuilds the signed text from
  // it.
  dialer_nonce_ = crypto::random_hex(32);
  json hello = own_hello_fields(state_, key_);
  hello["type"] = "relay-hello";
  hello["nonce"] = dialer_nonce_;
  send(protocol::make_frame(hello));
}

// Fills partner_ with what the other side claims; nothing is proven until its signature has been
// checked. An overlong URL is refused, while an overlong version is just cut to 64 bytes.
bool federation_logic::read_hello_fields(const json& j) {
  auto key = string_field(j, "publicKey");
  auto url = string_field(j, "url");
  if (!key || !url || url->size() > 256) return false;
  url_parts parts;
  if (!split_url(*url, parts)) return false;
  partner_.public_key = std::move(*key);
  partner_.url = std::move(*url);
  partner_.version = string_field(j, "version").value_or("");
  if (partner_.version.size() > 64) partner_.version.resize(64);
  if (const auto g = j.find("geo"); g != j.end()) partner_.geo = protocol::parse_geo(*g);
  return true;
}

void federation_logic::on_frame(std::string_view text, clock::time_point now) {
  if (phase_ == phase::closing) return;
  // Set before parsing, so any text frame counts as a sign of life, not just a pong.
  last_rx_ = now;
  const auto parsed = protocol::parse_frame(text);
  if (!parsed) return fail("invalid frame");
  const json& j = *parsed;
  // This lookup has no check of its own and relies on parse_frame to let through only objects with
  // a string "type".
  const std::string& type = j["type"].get_ref<const std::string&>();
  switch (phase_) {
    case phase::hello:
      return type == "relay-hello" ? on_hello(j) : fail("expected relay-hello");
    case phase::challenge:
      return type == "relay-challenge" ? on_challenge(j) : fail("expected relay-challenge");
    case phase::auth:
      return type == "relay-auth" ? on_auth(j) : fail("expected relay-auth");
    case phase::up:
      return on_link_frame(type, j);
    case phase::closing:
      return;
  }
}

// Acceptor: a partner introduces itself.
void federation_logic::on_hello(const json& j) {
  if (!read_hello_fields(j)) return fail("invalid relay-hello");
  const auto nonce = string_field(j, "nonce");
  // 64 hex characters are the 32 bytes that on_open draws.
  if (!nonce || nonce->size() != 64 || !crypto::from_hex(*nonce)) return fail("invalid relay-hello nonce");
  // Refusing our own key keeps a relay from linking to itself. Unknown keys are turned away before
  // anything is signed for them.
  if (partner_.public_key == key_.public_hex() || !state_.is_partner_key(partner_.public_key))
    return fail("unknown relay key");
  dialer_nonce_ = *nonce;
  acceptor_nonce_ = crypto::random_hex(32);
  json challenge = own_hello_fields(state_, key_);
  challenge["type"] = "relay-challenge";
  challenge["nonce"] = acceptor_nonce_;
  challenge["signature"] =
      key_.sign_hex(auth_message("acceptor", dialer_nonce_, acceptor_nonce_, partner_.public_key, key_.public_hex()));
  phase_ = phase::auth;
  send(protocol::make_frame(challenge));
}

// Dialer: the partner proved its key; prove ours.
void federation_logic::on_challenge(const json& j) {
  if (!read_hello_fields(j)) return fail("invalid relay-challenge");
  // A valid signature proves only that the partner holds the key it named. This comparison ties
  // that key to the one this link was set up to reach.
  if (partner_.public_key != expected_key_) return fail("partner answered with an unexpected key");
  const auto nonce = string_field(j, "nonce");
  const auto sig = string_field(j, "signature");
  if (!nonce || nonce->size() != 64 || !sig) return fail("invalid relay-challenge");
  acceptor_nonce_ = *nonce;
  if (!crypto::verify(partner_.public_key,
                      auth_message("acceptor", dialer_nonce_, acceptor_nonce_, key_.public_hex(), partner_.public_key),
                      *sig))
    return fail("partner signature invalid");
  // Must go out before partner_up, which receives the channel. The acceptor is still in its auth
  // phase and would drop the link if any other frame arrived first.
  send(protocol::make_frame(json{{"type", "relay-auth"},
                                 {"signature", key_.sign_hex(auth_message("dialer", dialer_nonce_, acceptor_nonce_,
                                                                          key_.public_hex(), partner_.public_key))}}));
  phase_ = phase::up;
  was_up_ = true;
  if (!state_.partner_up(link_id_, ch_, partner_, true)) {
    // Set directly and not through fail, which would see the up phase and report partner_down for
    // a link the state has just refused.
    phase_ = phase::closing;
    if (auto ch = ch_.lock()) ch->close();
  }
}

// Acceptor: the dialer's proof.
void federation_logic::on_auth(const json& j) {
  const auto sig = string_field(j, "signature");
  // The key and both nonces were stored by on_hello, so the proof holds only for the identity and
  // challenge of this handshake.
  if (!sig || !crypto::verify(
                  partner_.public_key,
                  auth_message("dialer", dialer_nonce_, acceptor_nonce_, partner_.public_key, key_.public_hex()), *sig))
    return fail("partner signature invalid");
  phase_ = phase::up;
  was_up_ = true;
  if (!state_.partner_up(link_id_, ch_, partner_, false)) {
    phase_ = phase::closing;
    if (auto ch = ch_.lock()) ch->close();
  }
}

void federation_logic::on_binary_frame(clock::time_point) { fail("binary frames are not part of the protocol"); }

// A malformed signal or peer is skipped and the link stays up. Only a relay-state without a peer
// array ends it, since there is no snapshot to apply.
void federation_logic::on_link_frame(const std::string& type, const json& j) {
  if (type == "relay-signal") {
    const auto from = string_field(j, "fromPeerId");
    const auto target = string_field(j, "targetPeerId");
    const auto payload = j.find("payload");
    if (!from || !target || payload == j.end() || !protocol::valid_signal_payload(*payload)) return;
    // Device ids are optional (a partner that does not know devices sends none).
    auto device = [&](const char* key) {
      const auto d = string_field(j, key);
      // A bad device id is treated like a missing one, so the signal still goes through.
      return d && protocol::valid_device_id(*d) ? *d : std::string();
    };
    state_.partner_signal(link_id_, *from, *target, *payload, device("fromDeviceId"), device("targetDeviceId"));
  } else if (type == "relay-peer") {
    const auto it = j.find("peer");
    if (it == j.end()) return;
    if (auto p = parse_remote_peer(*it)) state_.partner_peer(link_id_, std::move(*p));
  } else if (type == "relay-peer-gone") {
    if (const auto pid = string_field(j, "peerId")) state_.partner_peer_gone(link_id_, *pid);
  } else if (type == "relay-state") {
    const auto it = j.find("peers");
    if (it == j.end() || !it->is_array()) return fail("invalid relay-state");
    std::vector<remote_peer> peers;
    peers.reserve(it->size());
    // Invalid entries are left out one by one, and the snapshot is passed on with the rest.
    for (const auto& e : *it)
      if (auto p = parse_remote_peer(e)) peers.push_back(std::move(*p));
    state_.partner_snapshot(link_id_, std::move(peers));
  } else if (type == "ping") {
    if (auto ch = ch_.lock()) ch->send_urgent(protocol::make_frame(json{{"type", "pong"}}));
  }
  // "pong", "error" and unknown types: nothing beyond the heartbeat.
}

void federation_logic::on_tick(clock::time_point now) {
  if (phase_ == phase::closing) return;
  if (phase_ != phase::up) {
    if (now >= auth_deadline_) fail("authentication timeout");
    return;
  }
  const auto& t = state_.cfg().time;
  // With the defaults, a link is dropped after 30 + 10 = 40 seconds without a frame.
  if (now - last_rx_ >= t.ping_interval + t.pong_timeout) return fail("heartbeat timeout");
  if (now >= next_ping_) {
    // Counted from now and not from the missed due time, so a late tick sends one ping and not a
    // run of them.
    next_ping_ = now + t.ping_interval;
    if (auto ch = ch_.lock()) ch->send_urgent(protocol::ping_frame());
  }
}

// The destructor calls this as well. The phase is closing after the first call, so a second one
// does nothing.
void federation_logic::on_closed() {
  if (phase_ == phase::up) state_.partner_down(link_id_);
  phase_ = phase::closing;
}

}  // namespace relay
