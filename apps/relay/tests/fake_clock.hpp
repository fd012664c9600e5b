// A clock for the relay's unit tests: it stands still until the test moves it, so that a
// deadline or a period is crossed exactly where the test says, however slow the machine.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "clock.hpp"

namespace relay::testing {

class fake_clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  // Its calendar time at start(): 2024-01-01T00:00:00Z.
  static constexpr std::chrono::system_clock::time_point wall_start{std::chrono::seconds(1704067200)};

  // A day after steady_clock's epoch, so that a time point the relay leaves at its default
  // (the epoch) lies long in the past, as it does on a machine that has been up for a while.
  static time_point start() { return time_point{} + std::chrono::hours(24); }

  // What a config takes; it shares this clock's time and may outlive it.
  clock_source source() const {
    auto t = t_;
    return clock_source{[t] { return t->load(); },
                        [t] {
                          return wall_start +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(t->load() - start());
                        }};
  }

  time_point now() const { return t_->load(); }
  void advance(duration d) {
    time_point was = t_->load();
    while (!t_->compare_exchange_weak(was, was + d)) {
    }
  }

 private:
  std::shared_ptr<std::atomic<time_point>> t_ = std::make_shared<std::atomic<time_point>>(start());
};

}  // namespace relay::testing
