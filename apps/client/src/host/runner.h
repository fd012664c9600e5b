// Runs bridge requests for the UI server. Core commands execute one at a
// time, in arrival order, on one worker thread (the core is not re-entrant);
// shell plugin calls ("plugin:..."), which may wait on a person (a file
// dialog), run on a second worker so they never hold up the core. The file
// transfer's reads and part-file writes, which touch neither the store nor
// the identity, run in arrival order on a third worker: a transfer keeps
// that worker busy, and a chat message's encryption must not wait behind it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/plugins.h"
#include "lib/commands.h"

namespace tarnwick::host {

class CommandRunner {
 public:
  // Takes the reply's JSON text, as the transports send it.
  using Reply = std::function<void(std::string)>;
  // Takes a long reply in parts, which in order make one message; `last`
  // ends it (see bridge::ReplyStream).
  using Parts = std::function<void(std::string, bool last)>;
  // Answers one request with its reply text; tests replace it to hold a
  // command back.
  using Answer = std::function<std::string(const Json&, bridge::Context&)>;

  // Past this many requests waiting in one queue, a request is answered at
  // once with an error instead of queued.
  static constexpr std::size_t kMaxQueuedRequests = 4096;

  CommandRunner(bridge::Context& ctx, Plugins& plugins, std::size_t max_queued = kMaxQueuedRequests,
                Answer answer = nullptr);
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  ~CommandRunner();

  // Queues one parsed request; `reply` is called on a worker thread with the
  // text of {"id", "result"} or {"id", "error"}, or, when the queue is full, at once
  // on the caller's thread with the error "too many requests waiting". The
  // first refusal while a queue is full, and how many it refused once it has
  // room again, go to standard error.
  // With `parts`, a long result may instead go to `parts` piece by piece
  // while the command reads it, and `reply` is then called only with the
  // error of a command that failed after its first part (after the last
  // part). Thread-safe.
  void submit(Json request, Reply reply, Parts parts = nullptr);

  // True for the commands that run on the file-transfer worker.
  static bool is_transfer_command(std::string_view command);

  // Finishes the core and file-transfer commands already queued, drops the queued plugin
  // calls, ends a dialog still waiting on a person, and joins both workers.
  void stop();

 private:
  struct Item {
    Json request;
    Reply reply;
    Parts parts;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool stopping = false;
    // Requests refused since the queue last had room.
    std::size_t refused = 0;
  };
  void work(Queue& queue, bool plugins);

  bridge::Context& ctx_;
  Plugins& plugins_;
  std::size_t max_queued_;
  Answer answer_;
  Queue core_;
  Queue plugin_;
  Queue transfer_;
  std::thread core_thread_;
  std::thread plugin_thread_;
  std::thread transfer_thread_;
};

}  // namespace tarnwick::host
