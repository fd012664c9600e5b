/*
 * Holds one link per partner public key in an ordered map, which up() fills and the lookups scan
 * in key order.
 */
#include "partners.hpp"

namespace relay {

partner_link* partner_table::up(std::uint64_t link_id, const std::weak_ptr<channel>& ch, const partner_hello& hello,
                                const std::string& dialer_key, std::weak_ptr<channel>* replaced) {
  auto it = links_.find(hello.public_key);
  if (it != links_.end()) {
    // With keys "a" and "b", a link dialled by "b" loses to one dialled by "a". Equal keys pass,
    // so a redial replaces the older link.
    if (dialer_key > it->second.dialer_key) return nullptr;
    if (replaced) *replaced = it->second.ch;
  } else {
    it = links_.emplace(hello.public_key, partner_link{}).first;
  }
  partner_link& p = it->second;
  p.link_id = link_id;
  p.ch = ch;
  p.dialer_key = dialer_key;
  p.hello = hello;
  // Map nodes do not move, so the pointer holds until this entry is erased.
  return &p;
}

partner_link* partner_table::by_link(std::uint64_t link_id) {
  for (auto& [key, p] : links_)
    if (p.link_id == link_id) return &p;
  return nullptr;
}

std::size_t partner_table::listing(const std::string& peer_id) const {
  std::size_t n = 0;
  for (const auto& [key, p] : links_)
    if (p.peers.count(peer_id)) ++n;
  return n;
}

const remote_peer* partner_table::find_peer(const std::string& peer_id) const {
  for (const auto& [key, p] : links_)
    if (auto r = p.peers.find(peer_id); r != p.peers.end()) return &r->second;
  return nullptr;
}

}  // namespace relay
