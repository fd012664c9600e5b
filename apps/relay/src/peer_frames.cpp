#include "peer_frames.hpp"

#include <utility>

namespace relay {
namespace {

// The entries of one comma-separated array: each peer id with its bytes [from, to).
using entry_spans = std::vector<std::pair<const std::string*, std::pair<std::size_t, std::size_t>>>;

// Records where each entry of an array that starts at byte `base` of frame `index` lies, with
// one comma beside it: the one after it, or the one before it when it is its array's last.
void place_entries(const entry_spans& spans, std::size_t index, std::size_t base, entry_places& places) {
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto [from, to] = spans[i].second;
    if (i + 1 < spans.size())
      ++to;
    else if (i > 0)
      --from;
    places[*spans[i].first] = frame_cut{index, base + from, base + to};
  }
}

}  // namespace

frame_list delta_frames(const std::vector<std::string>& left, const std::vector<std::string>& joined,
                        const entry_text& entry, std::size_t per_frame, entry_places& places) {
  auto frames = std::make_shared<std::vector<frame_ptr>>();
  std::string l, j;
  entry_spans ls, js;  // entries of each array: offsets within l and j
  auto flush = [&] {
    if (ls.empty() && js.empty()) return;
    const std::string head = R"({"type":"peer-delta","left":[)";
    const std::string middle = R"(],"joined":[)";
    place_entries(ls, frames->size(), head.size(), places);
    place_entries(js, frames->size(), head.size() + l.size() + middle.size(), places);
    frames->push_back(std::make_shared<const std::string>(head + l + middle + j + "]}"));
    l.clear();
    j.clear();
    ls.clear();
    js.clear();
  };
  for (const auto& pid : left) {
    if (!l.empty()) l += ',';
    const std::size_t from = l.size();
    l += '"' + pid + '"';  // a PeerId is hex: nothing to escape
    ls.push_back({&pid, {from, l.size()}});
    if (ls.size() + js.size() == per_frame) flush();
  }
  for (const auto& pid : joined) {
    if (!j.empty()) j += ',';
    const std::size_t from = j.size();
    j += entry(pid);
    js.push_back({&pid, {from, j.size()}});
    if (ls.size() + js.size() == per_frame) flush();
  }
  flush();
  return frames;
}

frame_list legacy_frames(const std::vector<std::string>& left, const std::vector<std::string>& joined,
                         const std::function<peer_summary(const std::string&)>& summary, entry_places& places) {
  auto frames = std::make_shared<std::vector<frame_ptr>>();
  auto add = [&](const std::string& pid, frame_ptr f) {
    places[pid] = frame_cut{frames->size(), 0, f->size()};
    frames->push_back(std::move(f));
  };
  for (const auto& pid : left) add(pid, protocol::peer_left_frame(pid));
  for (const auto& pid : joined) add(pid, protocol::peer_joined_frame(summary(pid)));
  return frames;
}

frame_list list_frames(std::string_view prefix, std::string_view suffix, std::size_t per_frame,
                       const std::map<std::uint64_t, std::string>& ids, const entry_text& entry, entry_places& places) {
  auto frames = std::make_shared<std::vector<frame_ptr>>();
  std::string text;
  entry_spans spans;
  auto close = [&] {
    if (spans.empty()) return;
    text += suffix;
    place_entries(spans, frames->size(), 0, places);
    frames->push_back(std::make_shared<const std::string>(std::move(text)));
    text.clear();
    spans.clear();
  };
  for (const auto& [seq, pid] : ids) {
    if (spans.empty()) text = prefix;
    if (!spans.empty()) text += ',';
    const std::size_t b = text.size();
    text += entry(pid);
    spans.push_back({&pid, {b, text.size()}});
    if (spans.size() == per_frame) close();
  }
  close();
  return frames;
}

}  // namespace relay
