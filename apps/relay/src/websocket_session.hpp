// One WebSocket connection, plain or TLS, driven by a protocol logic (client_logic for
// peers, federation_logic for partner relays). Everything runs on the session's strand;
// send() and close() may be called from any thread and are posted onto it. Writes go out
// one at a time from a capped queue: a reader too slow to keep it under the cap is dropped.
// Signals and pings go out before the bulk (peer lists, deltas, maps) queued ahead of them:
// a client being sent thousands of peers still gets its signals within milliseconds, and
// its pings before its heartbeat runs out.
#pragma once
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "channel.hpp"
#include "client_logic.hpp"
#include "fail.hpp"
#include "federation_logic.hpp"
#include "log.hpp"
#include "net.hpp"
#include "shared_state.hpp"
#include "socket_slot.hpp"

namespace relay {

template <class Stream, class Logic>
class websocket_session : public channel, public std::enable_shared_from_this<websocket_session<Stream, Logic>> {
 public:
  template <class... LogicArgs>
  websocket_session(websocket::stream<Stream>&& ws, shared_state& st, socket_slot slot, LogicArgs&&... logic_args)
      : ws_(std::move(ws)),
        timer_(ws_.get_executor()),
        state_(st),
        slot_(std::move(slot)),
        logic_(st, std::forward<LogicArgs>(logic_args)..., st.now()) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(logic_.frame_cap());
    // A frame goes out as one WebSocket frame in one write: Beast's default splits it into
    // 4 KB fragments, each a write and a turn of the strand of its own, and a newcomer's
    // peers and map (over a megabyte at 5000 peers) took some 350 of them.
    ws_.auto_fragment(false);
  }

  ~websocket_session() override = default;

  // Called once the session ended (the dialer uses it to schedule the next attempt).
  void on_end(std::function<void(bool was_up)> f) { on_end_ = std::move(f); }

  // Server side: complete the upgrade of an HTTP request already read.
  template <class Body, class Allocator>
  void run_accept(http::request<Body, http::basic_fields<Allocator>> req) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tarnwick-relay"); }));
    ws_.async_accept(req, beast::bind_front_handler(&websocket_session::on_accept, this->shared_from_this()));
  }

  // Client side: the handshake is done already.
  void run_open() {
    net::dispatch(ws_.get_executor(), beast::bind_front_handler(&websocket_session::start, this->shared_from_this()));
  }

  void send(frame_ptr frame) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), f = std::move(frame)]() mutable { self->queue_frame(std::move(f)); });
  }

  void send_urgent(frame_ptr frame) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), f = std::move(frame)]() mutable { self->queue_urgent(std::move(f)); });
  }

  void send_batch(const std::vector<frame_ptr>& frames, const frame_cut& cut) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), fs = frames, cut]() mutable {
      self->queue_frames(std::move(fs), cut);
    });
  }

  void close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->begin_close(); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      fail(ec, "websocket accept");
      finish();
      return;
    }
    start();
  }

  void start() {
    logic_.attach(this->weak_from_this());
    logic_.on_open();
    do_read();
    arm_timer();
  }

  void arm_timer() {
    if (ended_) return;
    timer_.expires_after(Logic::tick_period(state_.cfg().time));
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->logic_.on_tick(self->state_.now());
      self->arm_timer();
    });
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&websocket_session::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == websocket::error::message_too_big) log::info("frame over the size cap, closing");
      fail(ec, "websocket read");
      finish();
      return;
    }
    if (ws_.got_text()) {
      const auto data = buffer_.data();
      logic_.on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), state_.now());
    } else {
      logic_.on_binary_frame(state_.now());
    }
    buffer_.consume(buffer_.size());
    ws_.read_message_max(logic_.frame_cap());
    if (!ended_) do_read();
  }

  void queue_frame(frame_ptr f) {
    if (ended_ || close_started_ || !admit(f->size())) return;
    queue_.push_back({std::move(f), true});
    if (!writing_) do_write();
  }

  void queue_urgent(frame_ptr f) {
    if (ended_ || close_started_ || !admit(f->size())) return;
    urgent_.push_back({std::move(f), true});
    if (!writing_) do_write();
  }

  // The frames count as one entry against the frame cap; the last one closes the entry.
  void queue_frames(std::vector<frame_ptr> frames, const frame_cut& cut) {
    if (ended_ || close_started_ || frames.empty()) return;
    std::size_t bytes = 0, kept = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!cut.drops(i, *frames[i])) {
        bytes += frames[i]->size();
        ++kept;
      }
    if (kept == 0 || !admit(bytes)) return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (cut.drops(i, *frames[i])) continue;
      queued q{std::move(frames[i]), --kept == 0};
      if (i == cut.index && !cut.empty()) {
        q.cut_from = cut.from;
        q.cut_to = cut.to;
      }
      queue_.push_back(std::move(q));
    }
    if (!writing_) do_write();
  }

  // Takes one entry of `bytes` into the queue, or drops the connection when that would
  // overflow the caps.
  bool admit(std::size_t bytes) {
    const auto& lim = state_.cfg().lim;
    if (queued_entries_ >= Logic::queue_frames(lim) || queued_bytes_ + bytes > Logic::queue_bytes(lim)) {
      log::warn("write queue over its cap, dropping slow reader");
      abort();
      return false;
    }
    queued_bytes_ += bytes;
    ++queued_entries_;
    return true;
  }

  void do_write() {
    writing_ = true;
    writing_urgent_ = !urgent_.empty();
    const queued& q = writing_urgent_ ? urgent_.front() : queue_.front();
    const std::string& f = *q.frame;
    const bool cut = q.cut_to > q.cut_from;
    const std::array<net::const_buffer, 2> parts{
        net::buffer(f.data(), cut ? q.cut_from : f.size()),
        net::buffer(f.data() + (cut ? q.cut_to : f.size()), cut ? f.size() - q.cut_to : 0)};
    ws_.text(true);
    ws_.async_write(parts, beast::bind_front_handler(&websocket_session::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      fail(ec, "websocket write");
      abort();
      return;
    }
    auto& from = writing_urgent_ ? urgent_ : queue_;
    queued_bytes_ -= from.front().frame->size();
    if (from.front().ends_entry) --queued_entries_;
    from.pop_front();
    if (ended_) return;
    if (!queue_.empty() || !urgent_.empty())
      do_write();
    else if (close_wanted_)
      begin_close();
  }

  void begin_close() {
    close_wanted_ = true;
    if (ended_ || close_started_ || writing_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        fail(ec, "websocket close");
        self->abort();
      }
      // The read loop ends with websocket::error::closed and finishes.
    });
  }

  // Drops the connection at once.
  void abort() {
    if (ended_) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    finish();
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    logic_.on_closed();
    if (on_end_) on_end_(logic_.was_up());
    on_end_ = nullptr;
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer timer_;
  shared_state& state_;
  socket_slot slot_;
  Logic logic_;
  struct queued {
    frame_ptr frame;
    bool ends_entry;
    // Bytes [cut_from, cut_to) of the frame are not sent (channel::frame_cut); 0, 0: none.
    std::size_t cut_from = 0;
    std::size_t cut_to = 0;
  };
  std::deque<queued> queue_;
  std::deque<queued> urgent_;
  bool writing_urgent_ = false;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_entries_ = 0;
  bool writing_ = false;
  bool close_wanted_ = false;
  bool close_started_ = false;
  bool ended_ = false;
  std::function<void(bool)> on_end_;
};

// Each session type is compiled once, in a file of its own (websocket_session_*.cpp): they
// are the heaviest code of the relay, and apart they build in parallel.
extern template class websocket_session<plain_stream, client_logic>;
extern template class websocket_session<tls_stream, client_logic>;
extern template class websocket_session<plain_stream, federation_logic>;
extern template class websocket_session<tls_stream, federation_logic>;

}  // namespace relay
