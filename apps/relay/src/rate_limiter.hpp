// Token bucket: `rate` tokens per second, at most `burst` stored.
#pragma once
#include <algorithm>
#include <chrono>

namespace relay {

class token_bucket {
 public:
  using clock = std::chrono::steady_clock;
  token_bucket(double rate, double burst, clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  // Takes `amount` tokens when that many are stored.
  bool take(clock::time_point now, double amount = 1.0) {
    refill(now);
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
  }
  // Takes `amount` tokens even when fewer are stored: the debt delays later takes.
  void charge(clock::time_point now, double amount) {
    refill(now);
    tokens_ -= amount;
  }

 private:
  void refill(clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
  }

  double rate_;
  double burst_;
  double tokens_;
  clock::time_point last_;
};

}  // namespace relay
