// A channel that records what the relay sends, for tests without sockets.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "channel.hpp"

namespace relay::testing {

// Keeps each frame parsed, so a malformed one throws in send(). The mutex lets a test read while
// another thread sends.
class fake_channel : public channel {
 public:
  void send(frame_ptr frame) override {
    std::lock_guard lock(m_);
    frames_.push_back(json::parse(*frame));
  }
  void close() override {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  std::vector<json> take() {
    std::lock_guard lock(m_);
    auto out = std::move(frames_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    frames_.clear();
    return out;
  }
  // Drains the channel through take(): frames of other types are discarded too. It takes no lock
  // itself, as the mutex is not recursive.
  std::vector<json> of_type(const std::string& type) {
    std::vector<json> out;
    for (auto& f : take())
      if (f["type"] == type) out.push_back(std::move(f));
    return out;
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }

 private:
  std::mutex m_;
  std::vector<json> frames_;
  bool closed_ = false;
};

}  // namespace relay::testing
