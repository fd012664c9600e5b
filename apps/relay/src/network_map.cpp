/*
 * Fills two JSON arrays, one of servers and one of peers, and hands both over as a single object
 * in take().
 */
#include "network_map.hpp"

#include <utility>

namespace relay {

void network_map_builder::add_server(const std::string& url, std::size_t peer_count,
                                     const std::optional<geo_point>& geo, const std::string& version) {
  if (servers_.size() >= max_list_entries) return;
  json s{{"url", url}, {"peerCount", peer_count}, {"geo", protocol::geo_json(geo)}};
  if (!version.empty()) s["version"] = version;
  servers_.push_back(std::move(s));
}

void network_map_builder::add_peer(const std::string& peer_id, const std::string& display_name,
                                   const std::optional<geo_point>& geo, const std::string& server_url) {
  if (!with_peers_ || peers_.size() >= max_list_entries) return;
  // The cap is tested before the insert, so an id refused for lack of room never enters listed_.
  // For a repeated id the insert reports false and the first entry stays.
  if (!listed_.insert(peer_id).second) return;
  peers_.push_back(json{{"peerId", peer_id},
                        {"displayName", display_name},
                        {"fingerprint", protocol::fingerprint(peer_id)},
                        {"serverUrl", server_url},
                        {"geo", protocol::geo_json(geo)}});
}

json network_map_builder::take(std::size_t* peers) {
  // Counted before the exchange below empties peers_. Without peers the caller's variable keeps
  // its old value.
  if (with_peers_ && peers) *peers = peers_.size();
  return json{{"servers", std::exchange(servers_, json::array())}, {"peers", std::exchange(peers_, json::array())}};
}

}  // namespace relay
