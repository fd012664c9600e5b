// Identity and cryptography benchmark (prints figures; not a test).
//
// 1. Identity derivation: credential::derive_identity (Argon2id with the
//    pinned parameters, then the Ed25519 and X25519 key generation) against
//    the bare libargon2 call with the same parameters and salt, interleaved
//    in the same run; medians and their ratio.
// 2. Peer encryption: encrypt_for_peer + decrypt_from_peer round trips per
//    second through the real `tarnwick --stdio` bridge (JSON lines over
//    pipes, one request in flight), through bridge::dispatch in this process,
//    and as the bare libsodium operations (X25519, HKDF-SHA256 over HMAC,
//    ChaCha20-Poly1305, both ways); rates and their ratios.
//
//   identity_bench [derivations=10] [seconds=3] [plaintext_bytes=200]
#include <argon2.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "identity/credential.h"
#include "lib/commands.h"
#include "util/hex.h"

namespace {

// One id serves every encrypt and decrypt request, so both directions of a round trip name the
// same message. The bare path has no counterpart for it.
constexpr const char* kBenchMessageId = "01HZZZZZZZZZZZZZZZZZZZZZZ1";

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its vector by value, so sorting leaves the caller's samples in run order. {3, 1, 2} gives
// 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The input must not be empty, which main ensures by
// running at least one derivation.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The real binary in stdio mode, one request in flight at a time.
class Bridge {
 public:
  // Forks a child whose stdin and stdout are the far ends of two pipes: `in` carries requests to
  // it and `out` carries replies back. Its stderr goes to /dev/null so that its log output stays
  // out of the printed figures.
  explicit Bridge(const std::filesystem::path& data_dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::FILE* devnull = std::fopen("/dev/null", "w");
      if (devnull != nullptr) dup2(fileno(devnull), 2);
      // After dup2 the child needs only descriptors 0 and 1. If it kept in[1] open, it would hold
      // a writer on its own stdin and never see end of file.
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      // Set after the fork, so only the child's environment changes and the benchmark process
      // keeps its own.
      setenv("TARNWICK_DATA_DIR", data_dir.c_str(), 1);
      execl(TARNWICK_BINARY, TARNWICK_BINARY, "--stdio", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the atexit handlers and stdio buffers copied
      // from the parent, which exit would run and flush a second time.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, getline in call would block
    // forever after the child's death instead of reporting end of file.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() {
    // Closing the request pipe comes first because it gives the child end of file on stdin;
    // waitpid then blocks until the child has exited and reaps it.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Sends one request and returns its "result"; throws on an "error".
  Json call(const std::string& command, const Json& args) {
    // dump() without an indent escapes newlines inside strings, so a request always takes exactly
    // one line.
    const std::string line = Json{{"id", ++id_}, {"command", command}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    // A stdio stream on a pipe is fully buffered. Without the flush the request could stay in this
    // process while both sides wait to read.
    std::fflush(to_);
    char* reply = nullptr;
    std::size_t capacity = 0;
    // With one request in flight, the next line is taken as the answer to this one, and its id is
    // not compared.
    const ssize_t n = getline(&reply, &capacity, from_);
    if (n <= 0) {
      // getline may have allocated the buffer even when it fails, so it is freed on this path too.
      std::free(reply);
      throw std::runtime_error("the bridge closed");
    }
    Json parsed = Json::parse(std::string(reply, static_cast<std::size_t>(n)));
    std::free(reply);
    if (parsed.contains("error")) throw std::runtime_error(command + ": " + parsed["error"].get<std::string>());
    return parsed["result"];
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  long id_ = 0;
};

// The bare operations of one encrypt + decrypt round trip.
struct Bare {
  std::array<std::uint8_t, 32> secret{}, remote{};
  std::string info;
  std::vector<std::uint8_t> plain, sealed, opened;

  // HKDF-SHA256 written out over the X25519 shared secret: extract with a salt of 32 zero bytes,
  // then expand with `info` followed by the counter byte 1. The 32-byte key is exactly one
  // HMAC-SHA256 output, so a single expand block is enough.
  void key(std::uint8_t out[32]) const {
    std::uint8_t shared[32], prk[32];
    if (crypto_scalarmult(shared, secret.data(), remote.data()) != 0) std::abort();
    const std::uint8_t zero[32] = {};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, zero, sizeof zero);
    crypto_auth_hmacsha256_update(&st, shared, sizeof shared);
    crypto_auth_hmacsha256_final(&st, prk);
    const std::uint8_t one = 1;
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &one, 1);
    crypto_auth_hmacsha256_final(&st, out);
  }
  void round_trip() {
    std::uint8_t k[32], nonce[12];
    key(k);
    randombytes_buf(nonce, sizeof nonce);
    unsigned long long n = 0;
    // The authentication tag adds 16 bytes, so a 200-byte plaintext seals to 216.
    sealed.resize(plain.size() + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                              k);
    key(k);  // the decrypting side derives the key afresh, as the command does
    opened.resize(plain.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                  nonce, k) != 0) {
      std::abort();
    }
  }
};

// Calls `once` in batches of 16 so that clock reads weigh little, and runs at least one batch.
// Dividing by the time really elapsed accounts for the overshoot: 640 calls that end at 3.2 s with
// 3 s requested give 200 per second.
template <typename F>
double rate(double seconds, F&& once) {
  long count = 0;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 16; ++i) once();
    count += 16;
  } while (seconds_since(start) < seconds);
  return static_cast<double>(count) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Text that is not a number parses as 0 and is then raised to the minimum, here one derivation.
  const int derivations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 3.0;
  const std::size_t plaintext_bytes = argc > 3 ? static_cast<std::size_t>(std::max(0, std::atoi(argv[3]))) : 200;

  // 1. Identity derivation against the bare libargon2 call.
  const std::string username = "alice", password = "correct horse battery staple";
  const auto salt = identity::credential::identity_salt(username);
  std::vector<double> bare_ms, derive_ms;
  std::uint8_t out[32];
  // Each pass times one bare hash and one full derivation back to back, so a drift in machine
  // speed falls on both medians alike.
  for (int i = 0; i < derivations; ++i) {
    auto start = Clock::now();
    if (argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), out, 32) !=
        ARGON2_OK) {
      return 1;
    }
    bare_ms.push_back(seconds_since(start) * 1000);
    start = Clock::now();
    auto id = identity::credential::derive_identity(username, password);
    derive_ms.push_back(seconds_since(start) * 1000);
    if (!id) return 1;
  }
  std::printf("identity derivation (Argon2id m=19456 KiB, t=2, p=1), median of %d runs each\n", derivations);
  std::printf("  bare argon2id_hash_raw          %9.2f ms\n", median(bare_ms));
  std::printf("  credential::derive_identity     %9.2f ms\n", median(derive_ms));
  std::printf("  ratio derive / bare             %9.3f\n\n", median(derive_ms) / median(bare_ms));

  // 2. Peer encryption round trips.
  char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
  // mkdtemp fills in the X characters in place, which is why `pattern` is a writable array.
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  std::string plaintext(plaintext_bytes, 'm');

  // The remote peer: a fixed random identity of our own.
  std::array<std::uint8_t, 32> peer_seed{};
  randombytes_buf(peer_seed.data(), peer_seed.size());
  const auto peer = identity::Identity::from_secret_bytes(peer_seed);
  const std::string peer_x = to_hex(peer->x25519_public), peer_id = peer->public_key_hex();
  const Json setup{{"username", username}, {"password", password}, {"displayName", "bench"}};

  // The local identity reads back what it wrote to the peer (its stored copy).
  std::string local_id;
  // Reads local_id by reference at each call, so each section must set it before its first
  // decrypt.
  auto opening = [&](const Json& ciphertext) {
    return Json{{"remoteX25519PublicHex", peer_x},
                {"remotePeerId", peer_id},
                {"ciphertextHex", ciphertext},
                {"senderPeerId", local_id},
                {"messageId", kBenchMessageId},
                {"kind", "message"},
                {"fromStore", true}};
  };
  double bridge_rate = 0, dispatch_rate = 0, bare_rate = 0;
  {
    Bridge bridge(dir / "stdio");
    // The identity is set up once, before the timed loop, so password hashing does not count
    // towards the rate.
    bridge.call("setup_identity", setup);
    local_id = bridge.call("get_identity_info", Json::object())["public_key"].get<std::string>();
    const Json enc{{"remoteX25519PublicHex", peer_x},
                   {"remotePeerId", peer_id},
                   {"plaintext", plaintext},
                   {"messageId", kBenchMessageId},
                   {"kind", "message"}};
    bridge_rate = rate(seconds, [&] {
      const Json ciphertext = bridge.call("encrypt_for_peer", enc);
      const Json back = bridge.call("decrypt_from_peer", opening(ciphertext));
      if (back.get_ref<const std::string&>().size() != plaintext.size()) std::abort();
    });
  }
  {
    // Built in a lambda so that the App can be const once its getenv is replaced. The replacement
    // holds `data` by value because that local ends with the lambda, and it gives this section a
    // directory separate from the child's.
    const App app = [&] {
      App a;
      const std::string data = (dir / "dispatch").string();
      a.getenv = [data](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "TARNWICK_DATA_DIR") return data;
        return std::nullopt;
      };
      return a;
    }();
    identity::IdentityState state;
    bridge::Context ctx{app, nullptr, state};
    if (!bridge::dispatch("setup_identity", setup, ctx)) return 1;
    local_id = (*bridge::dispatch("get_identity_info", Json::object(), ctx))["public_key"].get<std::string>();
    const Json enc{{"remoteX25519PublicHex", peer_x},
                   {"remotePeerId", peer_id},
                   {"plaintext", plaintext},
                   {"messageId", kBenchMessageId},
                   {"kind", "message"}};
    dispatch_rate = rate(seconds, [&] {
      auto ciphertext = bridge::dispatch("encrypt_for_peer", enc, ctx);
      auto back = bridge::dispatch("decrypt_from_peer", opening(*ciphertext), ctx);
      if (!back) std::abort();
    });

    Bare bare;
    // The same username and password as in `setup`, so the bare operations work from the same
    // credentials as the two command paths.
    auto local = identity::credential::derive_identity(username, password);
    bare.secret = (*local)->x25519_secret;
    bare.remote = peer->x25519_public;
    const auto info = crypto::peer_key_info((*local)->public_key_hex(), peer_id);
    bare.info.assign(info.begin(), info.end());
    bare.plain.assign(plaintext.begin(), plaintext.end());
    bare_rate = rate(seconds, [&] { bare.round_trip(); });
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing before the figures are printed.
  std::filesystem::remove_all(dir, ec);

  std::printf("peer encryption round trips (encrypt_for_peer + decrypt_from_peer, %zu-byte plaintext), %.1f s each\n",
              plaintext_bytes, seconds);
  std::printf("  bare libsodium operations       %9.0f round trips/s  (%7.2f us each)\n", bare_rate, 1e6 / bare_rate);
  std::printf("  bridge::dispatch in process     %9.0f round trips/s  (%7.2f us each)\n", dispatch_rate,
              1e6 / dispatch_rate);
  std::printf("  tarnwick --stdio                %9.0f round trips/s  (%7.2f us each)\n", bridge_rate,
              1e6 / bridge_rate);
  std::printf("  ratio bare / dispatch           %9.3f\n", bare_rate / dispatch_rate);
  std::printf("  ratio bare / stdio bridge       %9.3f\n", bare_rate / bridge_rate);
  // Time per round trip is the inverse of the rate, so bare time over stdio time equals
  // bridge_rate / bare_rate: 5000 against 20000 per second gives 25%.
  std::printf("  share of the stdio round trip spent in cryptography: %.0f%%\n", 100.0 * bridge_rate / bare_rate);
  return 0;
}
