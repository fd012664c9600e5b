// Which identities the relay's clients are shown: those visible longest, at most a cap (the
// client drops longer lists). A newcomer waits while the list is full and takes the place of
// one that leaves, oldest first. Holds no lock of its own: the state calls it under its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace relay {

class visibility {
 public:
  explicit visibility(std::size_t max_shown) : max_shown_(max_shown) {}

  // `visible`: whether the identity has a connection anywhere (here or on a partner). Every
  // change of who is shown goes to the change log, in order.
  void update(const std::string& peer_id, bool visible);

  // The identities shown, by the order in which they became visible.
  const std::map<std::uint64_t, std::string>& shown() const { return shown_order_; }
  bool is_shown(const std::string& peer_id) const { return shown_.count(peer_id) != 0; }
  bool is_waiting(const std::string& peer_id) const { return waiting_.count(peer_id) != 0; }

  // The changes since the last call: (identity, shown now), oldest first.
  std::vector<std::pair<std::string, bool>> take_changes() { return std::exchange(log_, {}); }
  std::size_t pending_changes() const { return log_.size(); }

 private:
  const std::size_t max_shown_;
  std::uint64_t arrival_seq_ = 0;
  std::unordered_map<std::string, std::uint64_t> shown_;
  std::map<std::uint64_t, std::string> shown_order_;
  std::unordered_map<std::string, std::uint64_t> waiting_;
  std::map<std::uint64_t, std::string> waiting_order_;
  std::vector<std::pair<std::string, bool>> log_;
};

}  // namespace relay
