// Store and file benchmark. Each figure is measured twice in the same run:
// through the real `tarnwick --stdio` bridge (one request line, one reply
// line, as the UI layer calls it) and as the bare operation it wraps.
//
//   db_add_message       calls/s   vs raw INSERTs of the same row on a store
//                                  set up the same way (WAL, default sync,
//                                  cr-sqlite when present)
//   db_get_all_messages  rows/s    for 50,000 rows vs a raw SELECT reading
//                                  the same columns
//   read_file_chunks     MB/s      65,536-byte chunks vs raw read()
//
// Usage: store_bench [SECONDS_PER_PHASE] [ROWS]
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/app.h"
#include "lib/startup.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnwick::Json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A running `tarnwick --stdio`, answering one request at a time.
class Bridge {
 public:
  // Starts the child with its stdin and stdout on two pipes, while the parent keeps the other end
  // of each. The child's stderr goes to /dev/null, so its messages don't mix with the figures.
  explicit Bridge(const fs::path& data_dir) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // The child must drop its copy of the write end of its own stdin pipe. With that copy open,
      // closing `in_` would not give it end of input, and the wait in the destructor would hang.
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], null}) close(fd);
      setenv("TARNWICK_DATA_DIR", data_dir.c_str(), 1);
      execl(TARNWICK_BINARY, TARNWICK_BINARY, "--stdio", static_cast<char*>(nullptr));
      // `_exit` skips the exit handlers and stdio flushing inherited through fork. A plain exit
      // could write the parent's buffered output into the reply pipe.
      _exit(127);
    }
    // The parent gives up the child's ends, so a read on `out_` returns 0 once the child is gone
    // instead of blocking on a write end held here.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() {
    // Closing the child's stdin comes before the wait because end of input is its signal to stop.
    // `waitpid` has no timeout, so this blocks until the process has exited.
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Sends one request line and returns the reply line; throws on an error reply.
  std::string call(const std::string& line) {
    std::string request = line + "\n";
    // A pipe may accept part of a long request, so the loop goes on from the first unsent byte.
    for (std::size_t done = 0; done < request.size();) {
      const ssize_t n = write(in_, request.data() + done, request.size() - done);
      if (n <= 0) throw std::runtime_error("bridge closed");
      done += static_cast<std::size_t>(n);
    }
    std::size_t scanned = 0;  // a large reply arrives in many reads; scan each byte once
    for (;;) {
      // `scanned` holds the size already searched before the latest read. If 65,536 bytes held no
      // newline, the next search starts at index 65,536.
      const auto newline = buffer_.find('\n', scanned);
      scanned = buffer_.size();
      if (newline != std::string::npos) {
        std::string reply = buffer_.substr(0, newline);
        // Bytes after the newline stay in `buffer_` and are looked at first by the next call.
        buffer_.erase(0, newline + 1);
        // Replies start {"id":N,"result": or {"id":N,"error":.
        if (reply.substr(0, 64).find("\"result\":") == std::string::npos) {
          // The check looks at the first 64 characters, so a "result" key deeper inside a long
          // reply can't pass for success, and the cost doesn't grow with the reply. The message
          // quotes at most 300 characters.
          throw std::runtime_error("error reply: " + reply.substr(0, 300));
        }
        return reply;
      }
      char chunk[1 << 16];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // 0 means the child closed its stdout, which is also how a failed exec shows up here.
      if (n <= 0) throw std::runtime_error("bridge closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Carries the same values as `bind_row`. Change both together, or the bridge and raw sides no
// longer store the same row.
std::string message_payload(const std::string& id) {
  return Json{{"id", id},
              {"senderPeerId", std::string(64, 'a')},
              {"senderName", "Ann"},
              {"recipientPeerId", std::string(64, 'b')},
              {"body", std::string(120, 'x')},
              {"timestamp", 1700000000123},
              {"encrypted", false},
              {"messageType", "text"},
              {"replyTo", ""}}
      .dump();
}

// Zero-padding to 20 digits makes text order match numeric order: prefix "R" and 42 give
// R00000000000000000042. The buffer fits a prefix of up to 11 characters before snprintf cuts the
// id short.
std::string id_for(const char* prefix, long i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%020ld", prefix, i);
  return buffer;
}

std::unique_ptr<tarnwick::db::Database> open_store(const fs::path& dir) {
  tarnwick::App app = tarnwick::App::from_process();
  // Replaces the environment lookup so the store lands in `dir`; every other variable reads as
  // unset. `dir` is captured by value, so the lookup doesn't depend on the caller's path staying
  // alive.
  app.getenv = [dir](const char* name) -> std::optional<std::string> {
    if (std::string(name) == tarnwick::kDataDirVariable) return dir.string();
    return std::nullopt;
  };
  std::ostringstream diag;
  auto store = tarnwick::set_up_store(app, diag);
  if (!store) throw std::runtime_error(store.error());
  return std::move(store).value();
}

// OR IGNORE skips a row that breaks a uniqueness constraint without an error, so callers number
// their ids from a rising counter. The placeholders follow the bind order in `bind_row`.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted,"
    " message_type, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

void bind_row(tarnwick::db::Statement& stmt, const std::string& id) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
  // callers reuse one statement for every row.
  stmt.reset();
  stmt.bind_text(1, id);
  stmt.bind_text(2, std::string(64, 'a'));
  stmt.bind_text(3, "Ann");
  stmt.bind_text(4, std::string(64, 'b'));
  stmt.bind_text(5, std::string(120, 'x'));
  stmt.bind_int64(6, 1700000000123);
  stmt.bind_int64(7, 0);
  stmt.bind_text(8, "text");
  stmt.bind_text(9, "");
}

// The ratio says how many times faster the bare operation is: 2,000 through the bridge against
// 5,000 raw prints 2.50. A bridge rate of zero prints 0.00 rather than dividing by it.
void print_pair(const char* what, const char* unit, double bridge, double raw) {
  std::printf("%-22s bridge %12.1f %-7s raw %12.1f %-7s ratio raw/bridge %6.2f\n", what, bridge, unit, raw, unit,
              bridge > 0 ? raw / bridge : 0.0);
}

// Runs one case. One that fails says why on a line of its own, and the next case runs.
void run_case(const char* name, int& status, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::printf("store: %s: not measured: %s\n", name, e.what());
    // Nothing sets this back to 0, so one failed case is enough to make the program exit with 1.
    status = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double phase = argc > 1 ? std::atof(argv[1]) : 2.0;
  const long rows = argc > 2 ? std::atol(argv[2]) : 50000;
  char pattern[] = "/tmp/tarnwick-store-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real directory name.
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  int status = 0;
  // Declared outside the cases because the second one fills this store and the third one starts
  // its bridge on it.
  const fs::path read_dir = root / "read";
  run_case("db_add_message", status, [&] {
    // db_add_message: one call per message, each committed on its own.
    const fs::path bridge_dir = root / "bridge";
    const fs::path raw_dir = root / "raw";
    double bridge_rate = 0;
    long bridge_calls = 0;
    {
      Bridge bridge(bridge_dir);
      // Waiting for this reply keeps process start and store setup out of the timed loop.
      bridge.call(R"({"id":0,"command":"db_get_deleted_message_ids"})");  // the store is set up
      const auto start = Clock::now();
      while (seconds_since(start) < phase) {
        bridge.call(R"({"id":1,"command":"db_add_message","args":{"message":)" +
                    message_payload(id_for("A", bridge_calls)) + "}}");
        ++bridge_calls;
      }
      // Divides by the time really spent, since the last call may run past the phase: 5,000 calls
      // in 2.5 s give 2,000 calls/s.
      bridge_rate = static_cast<double>(bridge_calls) / seconds_since(start);
    }
    double raw_rate = 0;
    {
      auto store = open_store(raw_dir);
      // The lock is taken once for the whole loop, so its cost isn't in each insert. Declaration
      // order matters: the statement is destroyed first, then the lock, then the store.
      auto held = store->lock();
      auto stmt = (*held)->prepare(kInsert);
      if (!stmt) throw std::runtime_error(stmt.error());
      long inserts = 0;
      const auto start = Clock::now();
      while (seconds_since(start) < phase) {
        // No BEGIN is issued here, so SQLite commits each insert by itself, matching one message
        // per bridge call.
        bind_row(*stmt, id_for("A", inserts));
        if (auto s = stmt->run(); !s) throw std::runtime_error(s.error());
        ++inserts;
      }
      raw_rate = static_cast<double>(inserts) / seconds_since(start);
    }
    std::printf("(%ld bridge calls; WAL journal, default synchronous, cr-sqlite %s)\n", bridge_calls,
                tarnwick::resolve_extension_path(tarnwick::App::from_process()) ? "loaded" : "absent");
    print_pair("db_add_message", "calls/s", bridge_rate, raw_rate);
  });

  bool filled = false;
  run_case("db_get_all_messages", status, [&] {
    // db_get_all_messages over `rows` rows, filled in one transaction.
    {
      auto store = open_store(read_dir);
      auto held = store->lock();
      (void)(*held)->exec("BEGIN");
      auto stmt = (*held)->prepare(kInsert);
      for (long i = 0; i < rows; ++i) {
        bind_row(*stmt, id_for("R", i));
        if (auto s = stmt->run(); !s) throw std::runtime_error(s.error());
      }
      (void)(*held)->exec("COMMIT");
    }
    // Set as soon as the rows are in, so a later failure in this case's measurements doesn't stop
    // the file case from running.
    filled = true;
    double bridge_rows = 0;
    {
      Bridge bridge(read_dir);
      int loads = 0;
      std::size_t bytes = 0;
      const auto start = Clock::now();
      // The body runs before the clock is checked, so even a load longer than the phase yields a
      // rate.
      do {
        bytes = bridge.call(R"({"id":2,"command":"db_get_all_messages"})").size();
        ++loads;
      } while (seconds_since(start) < phase);
      bridge_rows = static_cast<double>(rows) * loads / seconds_since(start);
      std::printf("(%ld rows, %.1f MB of JSON per load, %d bridge loads)\n", rows, static_cast<double>(bytes) / 1e6,
                  loads);
    }
    double raw_rows = 0;
    {
      auto store = open_store(read_dir);
      auto held = store->lock();
      int loads = 0;
      std::size_t checksum = 0;
      const auto start = Clock::now();
      do {
        // Prepared anew for each load, so the raw figure includes compiling the query.
        auto stmt = (*held)->prepare(
            "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type,"
            " reply_to, edited, edited_at, delivered FROM messages ORDER BY id ASC");
        for (;;) {
          auto row = stmt->step();
          if (!row || !*row) break;
          // The column numbers follow the SELECT list: text here, integers in the next loop.
          // Reordering the list means changing both.
          for (int c : {0, 1, 2, 3, 4, 7, 8}) checksum += stmt->column_text(c).size();
          for (int c : {5, 6, 9, 10, 11}) checksum += static_cast<std::size_t>(stmt->column_int64(c));
        }
        ++loads;
      } while (seconds_since(start) < phase);
      raw_rows = static_cast<double>(rows) * loads / seconds_since(start);
      // Makes the output depend on `checksum`, so the compiler can't discard the column reads as
      // unused.
      if (checksum == 1) std::printf(" ");
    }
    print_pair("db_get_all_messages", "rows/s", bridge_rows, raw_rows);
  });

  run_case("read_file_chunks", status, [&] {
    // The bridge reads on the store of the case before.
    if (!filled) throw std::runtime_error("no store to read through");
    // read_file_chunks: the sender's 65,536-byte chunks, one per call, over a 32 MiB file.
    const fs::path file = root / "file.bin";
    // 33,554,432 bytes, exactly 512 chunks of 65,536, so no chunk crosses the end of the file.
    constexpr std::size_t kFileBytes = 32U << 20U;
    constexpr std::size_t kChunk = 65536;
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
      for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
    }
    double bridge_mb = 0;
    {
      Bridge bridge(read_dir);
      std::size_t bytes = 0;
      std::size_t offset = 0;
      const auto start = Clock::now();
      while (seconds_since(start) < phase) {
        // The path goes into the JSON unescaped, which works because it is built from the fixed
        // template, mkdtemp's letters and digits, and "file.bin".
        bridge.call(R"({"id":3,"command":"read_file_chunks","args":{"path":")" + file.string() + R"(","offset":)" +
                    std::to_string(offset) + R"(,"chunkSize":)" + std::to_string(kChunk) + R"(,"count":1}})");
        bytes += kChunk;
        // Wraps to the start after the last chunk: 33,488,896 + 65,536 equals the file size, so
        // the remainder is 0.
        offset = (offset + kChunk) % kFileBytes;
      }
      bridge_mb = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    }
    double raw_mb = 0;
    {
      std::vector<char> buffer(kChunk);
      std::size_t bytes = 0;
      const auto start = Clock::now();
      while (seconds_since(start) < phase) {
        // One open serves a full pass of 512 reads. The clock is checked between passes, so the
        // phase can overrun by up to one pass.
        const int fd = open(file.c_str(), O_RDONLY);
        for (std::size_t offset = 0; offset < kFileBytes; offset += kChunk) {
          if (pread(fd, buffer.data(), kChunk, static_cast<off_t>(offset)) != static_cast<ssize_t>(kChunk)) break;
          bytes += kChunk;
        }
        close(fd);
      }
      // MB here means 1,000,000 bytes, as in the bridge figure, so one full pass counts as about
      // 33.6 MB.
      raw_mb = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    }
    print_pair("read_file_chunks", "MB/s", bridge_mb, raw_mb);
  });
  std::printf(status == 0 ? "store: every case measured (3)\n" : "store: not every case measured\n");
  std::error_code ec;
  // With an error code passed in, a failed cleanup doesn't throw and leaves the exit status as the
  // cases set it.
  fs::remove_all(root, ec);
  return status;
}
