// One unit of the connection cap, held by whichever session owns the socket.
#pragma once
#include <string>
#include <utility>

#include "shared_state.hpp"

namespace relay {

// Gives a slot already taken with try_open_socket() back through socket_closed() on destruction;
// moving passes that duty on and empties the source.
class socket_slot {
 public:
  socket_slot() = default;
  explicit socket_slot(shared_state* st, std::string address = {}) : st_(st), address_(std::move(address)) {}
  socket_slot(socket_slot&& o) noexcept : st_(o.st_), address_(std::move(o.address_)) { o.st_ = nullptr; }
  socket_slot& operator=(socket_slot&& o) noexcept {
    if (this != &o) {
      // Returns the slot held so far, which would otherwise stay counted.
      release();
      st_ = o.st_;
      address_ = std::move(o.address_);
      o.st_ = nullptr;
    }
    return *this;
  }
  socket_slot(const socket_slot&) = delete;
  socket_slot& operator=(const socket_slot&) = delete;
  ~socket_slot() { release(); }

 private:
  void release() {
    if (st_) st_->socket_closed(address_);
    st_ = nullptr;
  }
  // Null when no slot is held; not owned, so the state must outlive this object.
  shared_state* st_ = nullptr;
  std::string address_;
};

}  // namespace relay
