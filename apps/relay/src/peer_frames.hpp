// The frames that tell clients who is shown, built once and shared by every receiver. Each
// builder also says where each entry lies (`places`), so that a receiver whose own identity
// is among them gets the shared frames without its entry (a cut, channel.hpp) rather than
// frames made for it alone: when a partner with thousands of peers drops, thousands of
// waiting clients come into view at once, and a copy each made that quadratic.
// Pure functions of their inputs: no lock, no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "protocol.hpp"

namespace relay {

// Where an entry lies: its frame, and the bytes to cut for a receiver that must not get it
// (with one comma beside it, when there is one; a whole frame when it has the frame alone).
using entry_places = std::unordered_map<std::string, frame_cut>;
// The serialised PeerSummary of an identity.
using entry_text = std::function<const std::string&(const std::string& peer_id)>;
using frame_list = std::shared_ptr<std::vector<frame_ptr>>;

// "peer-delta" frames of a change, at most `per_frame` entries each: left ids, then the
// joined identities' entries.
frame_list delta_frames(const std::vector<std::string>& left, const std::vector<std::string>& joined,
                        const entry_text& entry, std::size_t per_frame, entry_places& places);

// The same change for clients that take one frame per peer: "peer-left" and "peer-joined";
// each peer's place is its whole frame.
frame_list legacy_frames(const std::vector<std::string>& left, const std::vector<std::string>& joined,
                         const std::function<peer_summary(const std::string&)>& summary, entry_places& places);

// `prefix`, the entries of `ids` (in their order) joined by commas, `suffix`: one frame per
// `per_frame` entries; none when `ids` is empty.
frame_list list_frames(std::string_view prefix, std::string_view suffix, std::size_t per_frame,
                       const std::map<std::uint64_t, std::string>& ids, const entry_text& entry, entry_places& places);

}  // namespace relay
