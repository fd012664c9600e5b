// One unit of the connection cap, held by whichever session owns the socket.
#pragma once
#include "shared_state.hpp"

namespace relay {

class socket_slot {
 public:
  socket_slot() = default;
  explicit socket_slot(shared_state* st) : st_(st) {}
  socket_slot(socket_slot&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  socket_slot& operator=(socket_slot&& o) noexcept {
    if (this != &o) {
      release();
      st_ = o.st_;
      o.st_ = nullptr;
    }
    return *this;
  }
  socket_slot(const socket_slot&) = delete;
  socket_slot& operator=(const socket_slot&) = delete;
  ~socket_slot() { release(); }

 private:
  void release() {
    if (st_) st_->socket_closed();
    st_ = nullptr;
  }
  shared_state* st_ = nullptr;
};

}  // namespace relay
