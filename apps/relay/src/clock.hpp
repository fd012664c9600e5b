// Where the relay reads the time. Every deadline, period and rate of the relay (login and
// heartbeat timeouts, rate limits, map ask periods, the deferred peers of a mass connect) is
// measured against the clock of its config: steady_clock in the program, a clock that a unit
// test moves by hand (tests/fake_clock.hpp), so that no test waits for time to pass and none
// depends on how fast the machine runs it.
#pragma once
#include <chrono>
#include <functional>

namespace relay {

struct clock_source {
  using steady = std::chrono::steady_clock;
  using wall = std::chrono::system_clock;
  // Monotonic time, for everything measured between two moments.
  std::function<steady::time_point()> now = [] { return steady::now(); };
  // Calendar time, for what leaves the relay with a date on it (TURN credentials' expiry)
  // and what outlives the process (the mailboxes' envelopes and their expiry).
  std::function<wall::time_point()> wall_now = [] { return wall::now(); };
};

}  // namespace relay
