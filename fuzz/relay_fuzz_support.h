// Shared set-up of the relay fuzzers: fixed keys (so that inputs can name
// the peers), a clock that only the input moves, and the input split into
// frames.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client_logic.hpp"
#include "crypto.hpp"
#include "fake_channel.hpp"
#include "fake_clock.hpp"
#include "protocol.hpp"

namespace relay::fuzzing {

using clock = std::chrono::steady_clock;

// Seeds 1 to 4: the fuzzed client, a client already logged in, the partner
// relay and this relay (fuzz/corpus seeds use the same PeerIds).
inline const crypto::key_pair& key(unsigned char seed) {
  static const std::array<crypto::key_pair, 4> keys = [] {
    crypto::init();
    std::array<crypto::key_pair, 4> made;
    for (unsigned char i = 0; i < made.size(); ++i) {
      std::array<unsigned char, 32> bytes{};
      bytes.fill(static_cast<unsigned char>(i + 1));
      made[i] = crypto::key_pair::from_seed(bytes);
    }
    return made;
  }();
  return keys.at(seed - 1U);
}

inline config fuzz_config() {
  config cfg;
  cfg.public_url = "ws://relay.test";
  cfg.partners.push_back(partner_config{key(3).public_hex(), ""});
  return cfg;
}

// A frame as the transport hands it over, and a check that parse_frame
// keeps its promise on it.
inline void check_parse(std::string_view text) {
  if (const auto parsed = protocol::parse_frame(text)) {
    if (!parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) std::abort();
  }
}

// The frames of an input: its lines.
inline std::vector<std::string_view> frames(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    const auto end = input.find('\n');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

// A client connection on a fake channel.
struct client {
  std::shared_ptr<testing::fake_channel> ch = std::make_shared<testing::fake_channel>();
  std::unique_ptr<client_logic> logic;

  client(shared_state& state, clock::time_point now) {
    logic = std::make_unique<client_logic>(state, state.next_id(), "fuzz", now);
    logic->attach(ch);
  }

  // Logs in as `who`, as the login tests do it.
  void log_in(const crypto::key_pair& who, clock::time_point now) {
    logic->on_frame(
        json{{"type", "register"}, {"peerId", who.public_hex()}, {"displayName", "P"}, {"deviceId", "d"}}.dump(), now);
    const auto challenges = ch->of_type("challenge");
    if (challenges.size() != 1) std::abort();
    const auto nonce = crypto::from_hex(challenges[0]["nonce"].get<std::string>());
    logic->on_frame(
        json{{"type", "challenge-response"}, {"signature", who.sign_hex(protocol::login_message(*nonce))}}.dump(), now);
    if (!logic->logged_in()) std::abort();
    (void)ch->take();
  }
};

}  // namespace relay::fuzzing
