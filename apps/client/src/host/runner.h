// Runs bridge requests for the UI server. Core commands execute one at a
// time, in arrival order, on one worker thread (the core is not re-entrant);
// shell plugin calls ("plugin:..."), which may wait on a person (a file
// dialog), run on a second worker so they never hold up the core.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host/plugins.h"
#include "lib/commands.h"

namespace tarnwick::host {

class CommandRunner {
 public:
  // Takes the reply's JSON text, as the transports send it.
  using Reply = std::function<void(std::string)>;

  // Past this many requests waiting in one queue, a request is answered at
  // once with an error instead of queued.
  static constexpr std::size_t kMaxQueuedRequests = 4096;

  CommandRunner(bridge::Context& ctx, Plugins& plugins, std::size_t max_queued = kMaxQueuedRequests);
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  ~CommandRunner();

  // Queues one parsed request; `reply` is called on a worker thread with the
  // text of {"id", "result"} or {"id", "error"}, or, when the queue is full, at once
  // on the caller's thread with the error "too many requests waiting".
  // Thread-safe.
  void submit(Json request, Reply reply);

  // Finishes the core commands already queued, drops the queued plugin
  // calls, ends a dialog still waiting on a person, and joins both workers.
  void stop();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Json, Reply>> items;
    bool stopping = false;
  };
  void work(Queue& queue, bool plugins);

  bridge::Context& ctx_;
  Plugins& plugins_;
  std::size_t max_queued_;
  Queue core_;
  Queue plugin_;
  std::thread core_thread_;
  std::thread plugin_thread_;
};

}  // namespace tarnwick::host
