// The parts of the relay state that need no lock, each alone: the connection caps, who is
// shown, the shared peer frames and their cuts, the partner table and the network map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_caps.hpp"
#include "fake_channel.hpp"
#include "network_map.hpp"
#include "partners.hpp"
#include "peer_frames.hpp"
#include "visibility.hpp"

using namespace relay;

namespace {

// An id is one character repeated 64 times, so ids sort by that character, pid('1') before
// pid('2'), and substr(0, 1) gives the character back for names and traces.
std::string pid(char c) { return std::string(64, c); }

TEST(ConnectionCaps, EachSocketHoldsASlotAndAnAcceptedOneAlsoOneOfItsAddress) {
  // Three sockets in the whole, two per address. One object runs through the whole table, so each
  // step builds on the ones before it and the order of the rows matters.
  connection_caps caps(3, 2);
  struct Step {
    bool open;  // false: close
    const char* address;
    bool taken;  // for an open: whether it got its slots
    std::size_t open_after;
  };
  const Step steps[] = {
      {true, "10.0.0.1", true, 1},  {true, "10.0.0.1", true, 2},
      {true, "10.0.0.1", false, 2},  // the address's two are taken
      {true, "", true, 3},           // an outgoing socket counts only in the whole
      {true, "10.0.0.2", false, 3},  // the relay's three are taken, and nothing of the address is kept
      {false, "10.0.0.1", true, 2}, {true, "10.0.0.2", true, 3},
      {false, "", true, 2},         {true, "10.0.0.1", true, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.open ? "open " : "close ") + s.address);
    if (s.open)
      EXPECT_EQ(caps.try_open(s.address), s.taken);
    else
      caps.closed(s.address);
    // Checked after a refused open as well: a refusal must leave the total as it was, or slots
    // would leak with each rejected socket.
    EXPECT_EQ(caps.open(), s.open_after);
  }
  // The first address opened two, closed one and opened one more, which makes two. The second was
  // refused once and accepted once: a count of 2 here would mean the refusal had left its share
  // behind.
  EXPECT_EQ(caps.open_from("10.0.0.1"), 2U);
  EXPECT_EQ(caps.open_from("10.0.0.2"), 1U);
  EXPECT_EQ(caps.open_from("10.0.0.3"), 0U);
}

TEST(Visibility, ShowsThoseVisibleLongestAndANewcomerWaitsForAPlace) {
  visibility v(2);
  using changes = std::vector<std::pair<std::string, bool>>;
  struct Step {
    char peer;
    bool visible;
    // What this step alone must log. Taking the changes has to empty the log, otherwise the rows
    // with an empty list would see the changes of earlier steps again.
    changes logged;
  };
  const Step steps[] = {
      {'a', true, {{pid('a'), true}}},
      {'a', true, {}},  // no change
      {'b', true, {{pid('b'), true}}},
      {'c', true, {}},                                      // full: c waits
      {'d', true, {}},                                      // and d after it
      {'a', false, {{pid('a'), false}, {pid('c'), true}}},  // the oldest waiting takes the place
      {'d', false, {}},                                     // gone while waiting: nothing shown changes
      {'b', false, {{pid('b'), false}}},
      {'e', true, {{pid('e'), true}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.peer) + (s.visible ? " visible" : " gone"));
    v.update(pid(s.peer), s.visible);
    EXPECT_EQ(v.take_changes(), s.logged);
  }
  // Of the two places, c got the one a gave up and e the one b gave up. Since d went while
  // waiting, it must not be handed b's place.
  std::vector<std::string> shown;
  for (const auto& [seq, id] : v.shown()) shown.push_back(id);
  EXPECT_EQ(shown, (std::vector<std::string>{pid('c'), pid('e')}));
  EXPECT_FALSE(v.is_waiting(pid('d')));
}

// Each receiver gets the shared frames without its own entry: what the cut leaves is the
// same frames built without that entry, for every entry in every position.
TEST(PeerFrames, ACutLeavesTheFramesWithoutTheReceiversEntry) {
  // The entry function returns references into this map. A std::map does not move its elements on
  // insertion, so a reference handed out earlier stays valid while further texts are added.
  std::map<std::string, std::string> texts;
  const entry_text entry = [&texts](const std::string& id) -> const std::string& {
    auto [it, fresh] = texts.try_emplace(id);
    if (fresh) it->second = protocol::peer_summary_json(peer_summary{id, "name of " + id.substr(0, 1)}).dump();
    return it->second;
  };
  const auto summary = [](const std::string& id) { return peer_summary{id, "name of " + id.substr(0, 1)}; };
  // Plays the part of the delivery to one receiver: a frame the cut drops is skipped, the frame at
  // the cut's index is sent with the entry taken out, and the others go out unchanged. An empty
  // cut changes no frame.
  const auto apply = [](const std::vector<frame_ptr>& frames, const frame_cut& cut) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!cut.drops(i, *frames[i])) out.push_back(i == cut.index && !cut.empty() ? cut.apply(*frames[i]) : *frames[i]);
    return out;
  };
  const auto texts_of = [](const std::vector<frame_ptr>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(*f);
    return out;
  };
  // Takes the list by value, so the case's own lists stay whole for the next receiver.
  const auto without = [](std::vector<std::string> ids, const std::string& id) {
    std::erase(ids, id);
    return ids;
  };
  struct Case {
    std::vector<std::string> left, joined;
    std::size_t per_frame;
  };
  const Case cases[] = {
      {{}, {pid('a')}, 500},
      {{pid('x')}, {}, 500},
      {{pid('x'), pid('y')}, {pid('a'), pid('b'), pid('c')}, 500},
      {{pid('x'), pid('y')}, {pid('a'), pid('b'), pid('c')}, 2},  // entries split across frames
      {{}, {pid('a'), pid('b'), pid('c'), pid('d')}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> everyone = c.left;
    everyone.insert(everyone.end(), c.joined.begin(), c.joined.end());
    // Filled while the frames are built, then looked up by id, so those who left need a place as
    // much as those who joined.
    entry_places in_delta, in_legacy;
    const auto delta = delta_frames(c.left, c.joined, entry, c.per_frame, in_delta);
    const auto legacy = legacy_frames(c.left, c.joined, summary, in_legacy);
    for (const auto& f : *delta) EXPECT_TRUE(json::accept(*f)) << *f;
    for (const std::string& id : everyone) {
      SCOPED_TRACE(id.substr(0, 1) + " of " + std::to_string(everyone.size()) + " per " + std::to_string(c.per_frame));
      const auto left = without(c.left, id);
      const auto joined = without(c.joined, id);
      entry_places ignored;
      // A cut removes the entry of a frame of many; the frames of a change that were built
      // without it may split differently, so the entries are compared, not the frames.
      std::vector<std::string> got_left, got_joined, want_left, want_joined;
      for (const auto& text : apply(*delta, in_delta.at(id))) {
        // Parsing throws if a cut leaves a stray comma or bracket, which fails the test. The
        // object is const, so indexing cannot add a missing key: both lists must be present in
        // each frame, even when empty.
        const json j = json::parse(text);
        for (const auto& l : j["left"]) got_left.push_back(l.dump());
        for (const auto& e : j["joined"]) got_joined.push_back(e.dump());
      }
      // With frames filled in order, a, b, c and d at three per frame make {a, b, c} and {d}.
      // Cutting a leaves {b, c} and {d}, while a rebuild packs {b, c, d}: same entries in the same
      // order, different frames.
      const auto rebuilt = delta_frames(left, joined, entry, c.per_frame, ignored);
      for (const auto& f : *rebuilt) {
        const json j = json::parse(*f);
        for (const auto& l : j["left"]) want_left.push_back(l.dump());
        for (const auto& e : j["joined"]) want_joined.push_back(e.dump());
      }
      EXPECT_EQ(got_left, want_left);
      EXPECT_EQ(got_joined, want_joined);
      // Here whole frames can be compared, texts and order included, since these frames do not
      // depend on how many entries share one.
      EXPECT_EQ(apply(*legacy, in_legacy.at(id)), texts_of(*legacy_frames(left, joined, summary, ignored)));
    }
  }
  // A list of the identities shown, cut for each of them.
  std::map<std::uint64_t, std::string> shown{{1, pid('a')}, {2, pid('b')}, {3, pid('c')}};
  entry_places in_list;
  // The limit is far above three entries, so one frame holds them all and each cut must leave two.
  // A cut that dropped the frame instead would make at(0) throw.
  const auto list = list_frames(R"({"type":"peer-list","peers":[)", "]}", 5000, shown, entry, in_list);
  ASSERT_EQ(list->size(), 1U);
  for (const auto& [seq, id] : shown) {
    const json cut = json::parse(apply(*list, in_list.at(id)).at(0));
    ASSERT_EQ(cut["peers"].size(), 2U);
    for (const auto& p : cut["peers"]) EXPECT_NE(p["peerId"], id);
  }
  entry_places none;
  // With nobody to list there is no frame at all, not a frame with an empty array.
  EXPECT_TRUE(list_frames("[", "]", 10, {}, entry, none)->empty());
}

TEST(PartnerTable, BothEndsKeepTheLinkDialledByTheSmallerKeyAndTheNewerOfOneDialer) {
  // Our key is the smaller one, so between links of different dialers ours wins, whichever came up
  // first.
  const std::string ours = pid('1');
  const std::string theirs = pid('2');
  struct Case {
    const char* name;
    std::string first_dialer, second_dialer;
    bool second_kept;
  };
  const Case cases[] = {
      {"ours first, theirs second", ours, theirs, false},
      {"theirs first, ours second", theirs, ours, true},
      {"ours twice: the newer", ours, ours, true},
      {"theirs twice: the newer", theirs, theirs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partner_table t;
    const partner_hello hello{theirs, "ws://127.0.0.1:1", "1.0", std::nullopt};
    auto first = std::make_shared<relay::testing::fake_channel>();
    auto second = std::make_shared<relay::testing::fake_channel>();
    std::weak_ptr<channel> replaced;
    partner_link* p = t.up(1, first, hello, c.first_dialer, &replaced);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(replaced.expired());
    // Stored after the first link is up, so that the count at the end of the loop shows whether a
    // second link, kept or refused, wipes the partner's peers.
    p->peers[pid('a')] = remote_peer{pid('a'), "A", std::nullopt, {}};
    partner_link* again = t.up(2, second, hello, c.second_dialer, &replaced);
    EXPECT_EQ(again != nullptr, c.second_kept);
    // The test holds both channels itself, so an empty result means that nothing was replaced, not
    // that the channel has died.
    EXPECT_EQ(replaced.lock(), c.second_kept ? std::shared_ptr<channel>(first) : nullptr);
    EXPECT_EQ(t.size(), 1U);
    // Only the kept link's id may find the partner. If the losing id still did, its late close
    // could be taken for the loss of the live link.
    EXPECT_EQ(t.by_link(c.second_kept ? 2 : 1), &t.begin()->second);
    EXPECT_EQ(t.by_link(c.second_kept ? 1 : 2), nullptr);
    EXPECT_EQ(t.listing(pid('a')), 1U) << "the peers stay with the partner";
  }
  partner_table t;
  // Two partners list the same peer under different names, so the lookup below shows which one is
  // preferred. No replaced channel is asked for, hence the null pointer.
  t.up(1, {}, partner_hello{pid('2'), "", "", std::nullopt}, pid('2'), nullptr)->peers[pid('a')] = {
      pid('a'), "A", {}, {}};
  t.up(2, {}, partner_hello{pid('3'), "", "", std::nullopt}, pid('3'), nullptr)->peers[pid('a')] = {
      pid('a'), "B", {}, {}};
  EXPECT_EQ(t.listing(pid('a')), 2U);
  EXPECT_EQ(t.find_peer(pid('a'))->display_name, "A") << "the first partner by key";
  EXPECT_EQ(t.find_peer(pid('b')), nullptr);
  t.erase(pid('2'));
  EXPECT_FALSE(t.active(pid('2')));
  EXPECT_EQ(t.listing(pid('a')), 1U);
}

TEST(NetworkMap, ListsEachPeerOnceUnderTheFirstRelayAndStopsAtTheCap) {
  network_map_builder map;
  map.add_server("ws://here", 2, geo_point{1, 2}, "1.2.3");
  map.add_server("ws://there", 1, std::nullopt, "");
  map.add_peer(pid('a'), "A", std::nullopt, "ws://here");
  map.add_peer(pid('b'), "B", geo_point{3, 4}, "ws://here");
  // The same id under another relay: it must neither add to the count nor change the name and
  // address from the first entry.
  map.add_peer(pid('a'), "A elsewhere", std::nullopt, "ws://there");
  std::size_t peers = 0;
  const json j = map.take(&peers);
  EXPECT_EQ(peers, 2U);
  EXPECT_EQ(j["servers"].size(), 2U);
  EXPECT_EQ(j["servers"][0]["version"], "1.2.3");
  EXPECT_FALSE(j["servers"][1].contains("version")) << "a relay that did not say";
  EXPECT_EQ(j["peers"][0]["serverUrl"], "ws://here");
  EXPECT_EQ(j["peers"][0]["displayName"], "A");
  EXPECT_EQ(j["peers"][0]["fingerprint"], protocol::fingerprint(pid('a')));

  network_map_builder servers_only(false);
  servers_only.add_server("ws://here", 1, std::nullopt, "1");
  servers_only.add_peer(pid('a'), "A", std::nullopt, "ws://here");
  // A builder without peers must leave the caller's count alone. Starting from 7 rather than 0
  // tells an untouched count from one set to zero.
  std::size_t untouched = 7;
  const json s = servers_only.take(&untouched);
  EXPECT_TRUE(s["peers"].empty());
  EXPECT_EQ(untouched, 7U);

  network_map_builder full;
  // Three more than the cap, for servers and peers alike. The ids all differ, so it is the cap
  // that shortens the peer list and not the rule against duplicates.
  for (std::size_t i = 0; i < max_list_entries + 3; ++i) {
    full.add_server("ws://r" + std::to_string(i), 0, std::nullopt, "");
    full.add_peer(std::to_string(i), "", std::nullopt, "ws://r0");
  }
  const json f = full.take();
  EXPECT_EQ(f["servers"].size(), max_list_entries);
  EXPECT_EQ(f["peers"].size(), max_list_entries);
}

}  // namespace
