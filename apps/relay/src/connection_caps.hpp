// The relay's caps on open sockets: every socket holds one slot of the whole relay until it
// is gone, and an accepted one also holds one of its address's slots. Needs no state lock:
// a socket is counted before it is anything the state knows of.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relay {

class connection_caps {
 public:
  connection_caps(std::size_t max_sockets, std::size_t max_per_address)
      : max_sockets_(max_sockets), max_per_address_(max_per_address) {}

  // Takes a slot (and one of `address`'s; empty: an outgoing socket, not counted there).
  // False, taking nothing, when either cap is reached. Thread-safe.
  bool try_open(const std::string& address = {});
  // Gives back what try_open took for the same address.
  void closed(const std::string& address = {});
  std::size_t open() const { return open_.load(); }
  // Sockets `address` holds now.
  std::size_t open_from(const std::string& address) const;

 private:
  void release_address(const std::string& address);

  const std::size_t max_sockets_;
  const std::size_t max_per_address_;
  std::atomic<std::size_t> open_{0};
  mutable std::mutex address_mutex_;
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace relay
