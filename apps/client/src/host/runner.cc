#include "host/runner.h"

#include <iostream>

#include "lib/requests.h"

namespace tarnwick::host {

CommandRunner::CommandRunner(bridge::Context& ctx, Plugins& plugins, std::size_t max_queued, Answer answer)
    : ctx_(ctx),
      plugins_(plugins),
      max_queued_(max_queued),
      answer_(answer ? std::move(answer) : Answer(bridge::answer_request_text)) {
  core_thread_ = std::thread([this] { work(core_, false); });
  plugin_thread_ = std::thread([this] { work(plugin_, true); });
  transfer_thread_ = std::thread([this] { work(transfer_, false); });
}

bool CommandRunner::is_transfer_command(std::string_view command) {
  // Plain file I/O: no store, no identity, no shared state but the list of
  // received images, which has its own lock. One worker keeps a part's
  // writes, its completion and its removal in the order they were asked for.
  return command == "read_file_chunks" || command == "write_file_part" || command == "finish_file_part" ||
         command == "discard_file_part";
}

CommandRunner::~CommandRunner() { stop(); }

namespace {

// A request's `parts` as the stream its command writes to.
class PartsStream : public bridge::ReplyStream {
 public:
  explicit PartsStream(const CommandRunner::Parts& parts) : parts_(parts) {}
  void part(std::string text, bool last) override { parts_(std::move(text), last); }

 private:
  const CommandRunner::Parts& parts_;
};

}  // namespace

void CommandRunner::submit(Json request, Reply reply, Parts parts) {
  const bool named = request.is_object() && request.contains("command") && request["command"].is_string();
  const std::string command = named ? request["command"].get<std::string>() : std::string();
  Queue& queue = Plugins::is_plugin_command(command) ? plugin_ : is_transfer_command(command) ? transfer_ : core_;
  {
    std::lock_guard lock(queue.mu);
    if (queue.stopping) return;
    if (queue.items.size() < max_queued_) {
      if (queue.refused > 0) {
        std::cerr << "[host] request queue has room again; " << queue.refused << " requests were refused\n";
        queue.refused = 0;
      }
      queue.items.push_back({std::move(request), std::move(reply), std::move(parts)});
      queue.cv.notify_one();
      return;
    }
    // Once per spell: a page flooding the host must not flood its log too.
    if (queue.refused++ == 0) {
      std::cerr << "[host] request queue full (" << max_queued_ << " waiting): refusing "
                << (command.empty() ? "unnamed requests" : command) << " and whatever comes until it has room\n";
    }
  }
  Json refused = Json::object();
  refused["id"] = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  refused["error"] = "too many requests waiting";
  reply(dump_reply(refused));
}

void CommandRunner::work(Queue& queue, bool plugins) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(queue.mu);
      queue.cv.wait(lock, [&] { return queue.stopping || !queue.items.empty(); });
      if (queue.items.empty()) return;
      item = std::move(queue.items.front());
      queue.items.pop_front();
    }
    if (plugins) {
      item.reply(dump_reply(plugins_.answer(item.request)));
      continue;
    }
    // Each call its own context: the stream and whether it was used belong
    // to this request alone.
    bridge::Context ctx = ctx_;
    PartsStream stream(item.parts);
    if (item.parts) ctx.stream = &stream;
    std::string reply = answer_(item.request, ctx);
    // Empty when the whole reply went out in parts.
    if (!ctx.streamed || !reply.empty()) item.reply(std::move(reply));
  }
}

void CommandRunner::stop() {
  for (Queue* queue : {&core_, &plugin_, &transfer_}) {
    {
      std::lock_guard lock(queue->mu);
      queue->stopping = true;
      if (queue == &plugin_) queue->items.clear();
    }
    queue->cv.notify_all();
  }
  // Must come before the joins: the plugin worker may be waiting inside answer(), and its join
  // would wait as long.
  plugins_.stop();
  if (core_thread_.joinable()) core_thread_.join();
  if (plugin_thread_.joinable()) plugin_thread_.join();
  if (transfer_thread_.joinable()) transfer_thread_.join();
}

}  // namespace tarnwick::host
