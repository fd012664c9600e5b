/*
 * Keeps shown and waiting identities, each ordered by arrival number and indexed by id, and logs
 * only changes to the shown set.
 */
#include "visibility.hpp"

namespace relay {

void visibility::update(const std::string& peer_id, bool visible) {
  if (auto it = shown_.find(peer_id); it != shown_.end()) {
    if (visible) return;
    shown_order_.erase(it->second);
    shown_.erase(it);
    log_.emplace_back(peer_id, false);
    if (!waiting_order_.empty()) {
      auto first = waiting_order_.begin();
      // The promoted identity keeps its number: with a cap of 2 and A=1, B=2, C=3, A leaving logs
      // (A, false), then (C, true), and C stays 3.
      const std::uint64_t seq = first->first;
      std::string next = std::move(first->second);
      waiting_order_.erase(first);
      waiting_.erase(next);
      shown_order_.emplace(seq, next);
      shown_.emplace(next, seq);
      log_.emplace_back(std::move(next), true);
    }
    return;
  }
  if (auto it = waiting_.find(peer_id); it != waiting_.end()) {
    if (visible) return;
    // Nothing is logged, as this identity was not shown.
    waiting_order_.erase(it->second);
    waiting_.erase(it);
    return;
  }
  if (!visible) return;
  const std::uint64_t seq = ++arrival_seq_;
  // Free room means nobody waits, since each departure above refills its place.
  if (shown_.size() < max_shown_) {
    shown_order_.emplace(seq, peer_id);
    shown_.emplace(peer_id, seq);
    log_.emplace_back(peer_id, true);
  } else {
    waiting_order_.emplace(seq, peer_id);
    waiting_.emplace(peer_id, seq);
  }
}

}  // namespace relay
