// What the relay state knows of a connection: somewhere to send frames, and a way to end it.
#pragma once
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "protocol.hpp"

namespace relay {

// One frame of a batch sent without the bytes [from, to): a list shared by many receivers
// goes to each without its own entry, and no receiver needs a copy of its own.
// A cut of a whole frame leaves that frame out.
struct frame_cut {
  std::size_t index = 0;  // of the frame in the batch
  std::size_t from = 0;
  std::size_t to = 0;  // from == to: nothing is cut
  bool empty() const { return from == to; }
  bool drops(std::size_t i, const std::string& frame) const {
    return i == index && !empty() && from == 0 && to == frame.size();
  }
  std::string apply(const std::string& frame) const { return frame.substr(0, from) + frame.substr(to); }
};

class channel {
 public:
  virtual ~channel() = default;
  // Thread-safe. Queues the frame; a connection whose queue is over its cap is dropped.
  virtual void send(frame_ptr frame) = 0;
  // Thread-safe. Like send(), but the frame may pass frames queued before it that are not
  // urgent themselves (signals and pings pass the bulk of peer lists and maps).
  virtual void send_urgent(frame_ptr frame) { send(std::move(frame)); }
  // Thread-safe. Queues the frames as one entry of the queue's frame cap (their bytes count
  // in full): a burst of many small frames caused by one event is not a slow reader.
  virtual void send_batch(const std::vector<frame_ptr>& frames, const frame_cut& cut = {}) {
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!cut.drops(i, *frames[i]))
        send(i == cut.index && !cut.empty() ? std::make_shared<const std::string>(cut.apply(*frames[i])) : frames[i]);
  }
  // Thread-safe. Closes the connection once the frames queued before are written.
  virtual void close() = 0;
};

// Frames gathered under the state's lock and delivered after it is released
// (fan-out copies weak pointers under the lock and sends without it).
class outbox {
 public:
  void add(const std::weak_ptr<channel>& to, frame_ptr frame) { items_.push_back({to, std::move(frame), nullptr}); }
  // Signals and pings: they may pass the bulk already queued (channel::send_urgent).
  void add_urgent(const std::weak_ptr<channel>& to, frame_ptr frame) {
    items_.push_back({to, std::move(frame), nullptr, {}, true});
  }
  void add_batch(const std::weak_ptr<channel>& to, std::shared_ptr<const std::vector<frame_ptr>> frames,
                 const frame_cut& cut = {}) {
    if (frames->size() == 1 && cut.empty())
      add(to, frames->front());
    else if (frames->size() == 1 && cut.drops(0, *frames->front()))
      return;
    else if (!frames->empty())
      items_.push_back({to, nullptr, std::move(frames), cut});
  }
  void close(const std::weak_ptr<channel>& ch) { closes_.push_back(ch); }
  // Hands every frame to its channel. The channels stay referenced in `alive` so that the
  // caller decides where the last reference to one is dropped (its destructor may call
  // back into the relay state).
  void deliver(std::vector<std::shared_ptr<channel>>& alive) {
    for (auto& it : items_)
      if (auto ch = it.to.lock()) {
        if (it.batch)
          ch->send_batch(*it.batch, it.cut);
        else if (it.urgent)
          ch->send_urgent(std::move(it.frame));
        else
          ch->send(std::move(it.frame));
        alive.push_back(std::move(ch));
      }
    for (auto& to : closes_)
      if (auto ch = to.lock()) {
        ch->close();
        alive.push_back(std::move(ch));
      }
    items_.clear();
    closes_.clear();
  }
  std::size_t size() const { return items_.size(); }

 private:
  struct item {
    std::weak_ptr<channel> to;
    frame_ptr frame;
    std::shared_ptr<const std::vector<frame_ptr>> batch;
    frame_cut cut{};
    bool urgent = false;
  };
  std::vector<item> items_;
  std::vector<std::weak_ptr<channel>> closes_;
};

}  // namespace relay
