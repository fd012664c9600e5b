// What a partner relay sends on a federation link: each line of the input
// is one text frame for federation_logic::on_frame, with the clock moving
// 50 ms per frame and a tick after each. A local client is logged in, so
// that the partner's peers and signals reach someone.
//
// The first byte picks the start: bit 0 set, the handshake has already been
// done with the configured partner key (seed 3), so the frames are link
// frames; bit 1 set, this relay dialled (else it accepted the connection).
#include "federation_logic.hpp"
#include "relay_fuzz_support.h"

namespace {

using namespace relay;
using namespace relay::fuzzing;

// The partner's side of the handshake, signed with its real key.
void handshake(federation_logic& link, testing::fake_channel& ch, bool dialer, clock::time_point now) {
  const std::string own = key(4).public_hex();
  const std::string partner = key(3).public_hex();
  const json hello_fields{
      {"publicKey", partner}, {"url", "ws://partner.test:1"}, {"version", "fuzz"}, {"geo", nullptr}};
  if (dialer) {
    const auto hellos = ch.of_type("relay-hello");
    if (hellos.size() != 1) std::abort();
    const std::string dialer_nonce = hellos[0]["nonce"];
    const std::string acceptor_nonce(64, 'a');
    json challenge = hello_fields;
    challenge["type"] = "relay-challenge";
    challenge["nonce"] = acceptor_nonce;
    challenge["signature"] =
        key(3).sign_hex(federation_logic::auth_message("acceptor", dialer_nonce, acceptor_nonce, own, partner));
    link.on_frame(challenge.dump(), now);
  } else {
    const std::string dialer_nonce(64, 'd');
    json hello = hello_fields;
    hello["type"] = "relay-hello";
    hello["nonce"] = dialer_nonce;
    link.on_frame(hello.dump(), now);
    const auto challenges = ch.of_type("relay-challenge");
    if (challenges.size() != 1) std::abort();
    const std::string acceptor_nonce = challenges[0]["nonce"];
    link.on_frame(json{{"type", "relay-auth"},
                       {"signature", key(3).sign_hex(federation_logic::auth_message("dialer", dialer_nonce,
                                                                                    acceptor_nonce, partner, own))}}
                      .dump(),
                  now);
  }
  if (!link.authenticated()) std::abort();
  (void)ch.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool up_first = (data[0] & 1U) != 0;
  const bool dialer = (data[0] & 2U) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  testing::fake_clock time;
  config cfg = fuzz_config();
  cfg.clock = time.source();
  shared_state state(cfg, key(4).public_hex());
  auto now = time.now();
  client local(state, now);
  local.log_in(key(2), now);

  auto ch = std::make_shared<testing::fake_channel>();
  {
    federation_logic link(state, key(4), dialer ? federation_logic::role::dialer : federation_logic::role::acceptor,
                          state.next_id(), dialer ? key(3).public_hex() : std::string(), "fuzz", now);
    link.attach(ch);
    link.on_open();
    if (up_first) handshake(link, *ch, dialer, now);
    for (const auto frame : frames(input)) {
      check_parse(frame);
      link.on_frame(frame, now);
      time.advance(std::chrono::milliseconds(50));
      now = time.now();
      link.on_tick(now);
      local.logic->on_tick(now);
    }
    link.on_closed();
  }
  (void)ch->take();
  (void)local.ch->take();
  return 0;
}
