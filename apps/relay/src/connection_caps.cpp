/*
 * Counts open sockets in two steps: the address's slot is taken under a mutex, then the relay-wide
 * one by compare-and-swap, and failing the second gives back the first.
 */
#include "connection_caps.hpp"

namespace relay {

bool connection_caps::try_open(const std::string& address) {
  if (!address.empty()) {
    std::lock_guard lock(address_mutex_);
    auto& n = per_address_[address];
    if (n >= max_per_address_) {
      // operator[] has just inserted this zero, which happens with a per-address cap of 0; erasing
      // it keeps refused addresses out of the map.
      if (n == 0) per_address_.erase(address);
      return false;
    }
    ++n;
  }
  auto n = open_.load();
  // A failed exchange reloads n, so the cap is tested again on the current count.
  while (n < max_sockets_)
    if (open_.compare_exchange_weak(n, n + 1)) return true;
  if (!address.empty()) release_address(address);
  return false;
}

void connection_caps::closed(const std::string& address) {
  open_.fetch_sub(1);
  if (!address.empty()) release_address(address);
}

std::size_t connection_caps::open_from(const std::string& address) const {
  std::lock_guard lock(address_mutex_);
  const auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

void connection_caps::release_address(const std::string& address) {
  std::lock_guard lock(address_mutex_);
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace relay
