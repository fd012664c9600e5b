// What a client connection sends the relay: each line of the input is one
// text frame for client_logic::on_frame (which parses it with
// protocol::parse_frame), with the clock moving 50 ms per frame and a tick
// after each. Another client is logged in, so that signals and locations
// have somewhere to go.
//
// The first byte picks the start: odd, the connection has already logged in
// (as the peer of key seed 1); even, it starts before "register".
#include "relay_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relay;
  using namespace relay::fuzzing;
  if (size == 0) return 0;
  const bool log_in_first = (data[0] & 1U) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  testing::fake_clock time;
  config cfg = fuzz_config();
  cfg.clock = time.source();
  shared_state state(cfg, key(4).public_hex());
  auto now = time.now();
  client other(state, now);
  other.log_in(key(2), now);
  client fuzzed(state, now);
  if (log_in_first) fuzzed.log_in(key(1), now);

  for (const auto frame : frames(input)) {
    check_parse(frame);
    fuzzed.logic->on_frame(frame, now);
    time.advance(std::chrono::milliseconds(50));
    now = time.now();
    fuzzed.logic->on_tick(now);
    other.logic->on_tick(now);
    if (fuzzed.logic->closing()) break;
  }
  fuzzed.logic->on_closed();
  (void)fuzzed.ch->take();
  (void)other.ch->take();
  return 0;
}
