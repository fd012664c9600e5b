// The network map clients get ("network-map" {topology}): the relays of the federation and
// the peers on each, each list at most max_list_entries long, a peer listed once (under the
// first relay that names it). The state says what is there; this says how it is written.
// No lock, no state beyond the map being built.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "protocol.hpp"

namespace relay {

class network_map_builder {
 public:
  // Without peers the map lists the relays only (add_peer() does nothing).
  explicit network_map_builder(bool with_peers = true) : with_peers_(with_peers) {}

  // `version` empty: a relay that did not say (the key is left out).
  void add_server(const std::string& url, std::size_t peer_count, const std::optional<geo_point>& geo,
                  const std::string& version);
  // A peer already listed, or one past the cap, is left out.
  void add_peer(const std::string& peer_id, const std::string& display_name, const std::optional<geo_point>& geo,
                const std::string& server_url);

  // The map; `peers`, when given and the map has peers, gets how many it lists.
  json take(std::size_t* peers = nullptr);

 private:
  bool with_peers_;
  json servers_ = json::array();
  json peers_ = json::array();
  std::unordered_set<std::string> listed_;
};

}  // namespace relay
