/*
 * Finds the release an update feed names and swaps it in for the program file. A feed answer is
 * fetched, parsed for one platform and ranked against the running version; installing goes on to
 * check the signature, download the file, verify it and hand the same bytes to the file
 * replacement. Checking and installing share the configuration but no result: each fetches the
 * feed afresh, so an install does not need a check before it. Errors travel back as values, and
 * nothing is written to disk before verification has succeeded.
 */
#include "host/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/fetch.h"
#include "host/minisign.h"

namespace tarnwick::host {
namespace {

constexpr FetchLimits kFeedLimits{kMaxManifestBytes, std::chrono::seconds(30), std::chrono::seconds(60)};
constexpr FetchLimits kDownloadLimits{kMaxDownloadBytes, std::chrono::seconds(30), std::chrono::minutes(30)};

// Reads errno, so call it straight after the failing call. In replace_file the message is built
// before the TempFile destructor runs, whose close and unlink may change errno.
std::string system_error() { return std::strerror(errno); }

// --- versions ---

struct Version {
  // Kept as digit strings so that no number is too long to compare. After parse_version there are
  // exactly three, which compare_versions relies on when it indexes them.
  std::vector<std::string> core;  // major, minor, patch
  std::vector<std::string> pre;   // pre-release identifiers
};

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts: "a..b" gives "a", "", "b", and empty text gives one empty part. parse_version
// needs them to refuse doubled or trailing separators.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text = text.substr(at + 1);
  }
}

Result<Version> parse_version(std::string_view text) {
  const auto invalid = [&] { return err("invalid version: " + std::string(text)); };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Build metadata is cut off before the search for '-', because it may hold hyphens itself:
  // "1.2.3+a-b" is release 1.2.3, not a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (const auto& id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  Version version;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = split(rest.substr(dash + 1), '.');
    for (const auto& id : version.pre) {
      // A leading zero is refused for numbers only, so "0" and "0a" pass and "01" does not.
      // compare_numbers depends on this when it ranks by length.
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return invalid();
    }
    rest = rest.substr(0, dash);
  }
  version.core = split(rest, '.');
  if (version.core.size() != 3) return invalid();
  for (const auto& number : version.core) {
    if (!is_numeric(number) || (number.size() > 1 && number[0] == '0')) return invalid();
  }
  return version;
}

// Numeric identifiers carry no leading zeros, so the longer one is larger.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, text order is numeric order. The result is brought to -1, 0 or 1, since
  // compare promises only a sign.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) return compare_numbers(a, b);
  // A numeric identifier ranks below one with letters or hyphens: alpha.1 comes before alpha.beta.
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// --- the feed ---

struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

Result<Release> parse_feed(const std::string& text, const std::string& platform) {
  const Json feed = Json::parse(text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return err("the feed is not a JSON object");
  const auto text_field = [](const Json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    // A field of the wrong type counts as missing: a numeric "notes" becomes empty text, while a
    // numeric "version" fails the feed.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release release;
  auto version = text_field(feed, "version");
  if (!version) return err("the feed has no version");
  TW_TRY(parse_version(*version));
  // Kept exactly as the feed spells it, because names_version compares text: a feed saying
  // "v1.1.0" needs "version:v1.1.0" in the signed comment.
  release.version = *version;
  release.notes = text_field(feed, "notes").value_or("");
  release.date = text_field(feed, "pub_date").value_or("");
  const auto platforms = feed.find("platforms");
  // contains() must come before the [] lookups: on a const Json, [] requires the key to exist.
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    return err("the release has no build for " + platform);
  }
  const Json& build = (*platforms)[platform];
  auto url = text_field(build, "url");
  auto signature = text_field(build, "signature");
  if (!url || !signature) return err("the build for " + platform + " lacks its url or signature");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

Result<minisign::PublicKey> update_key(const UpdaterConfig& config) {
  if (config.public_key.empty() || config.base_url.empty()) return err("updates are not configured in this build");
  auto key = minisign::parse_public_key(minisign::file_text(config.public_key));
  if (!key) return wrap("the update key of this build is unusable: ", key);
  return key;
}

Result<Release> latest_release(const UpdaterConfig& config) {
  // Trailing slashes go because kFeedPath starts with one; otherwise a base ending in "/" would
  // ask for "//releases/latest.json".
  std::string url = config.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto text = fetch(url + kFeedPath, kFeedLimits);
  if (!text) return wrap("update check failed: ", text);
  auto release = parse_feed(*text, config.platform);
  if (!release) return wrap("update check failed: ", release);
  return release;
}

// A temporary file that removes itself unless kept.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgetting the descriptor makes a second close a no-op. Without it the destructor could
    // close an unrelated file that had been given the same number.
    fd_ = -1;
    return result;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace

const char* current_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "unknown";
#endif
}

UpdaterConfig updater_config(std::string build_url, std::string build_key,
                             const std::function<std::optional<std::string>(const char*)>& getenv) {
  UpdaterConfig config;
  config.base_url = std::move(build_url);
  config.public_key = std::move(build_key);
  if (auto url = getenv(kUpdateUrlVariable); url && !url->empty()) config.base_url = std::move(*url);
  if (auto key = getenv(kUpdateKeyVariable); key && !key->empty()) config.public_key = std::move(*key);
  return config;
}

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot locate the program file: " + ec.message());
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = path.string();
  // Linux adds this suffix once the running file has been unlinked or renamed over. So after an
  // install onto the running program, another install from the same process would stop here when
  // no target is configured.
  if (text.size() >= kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return err("cannot locate the program file: it was removed or replaced");
  }
  return path;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_version(a);
  if (!left) return std::move(left).take_error();
  auto right = parse_version(b);
  if (!right) return std::move(right).take_error();
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int c = compare_numbers(left->core[i], right->core[i]); c != 0) return c;
  }
  // A pre-release comes before its release.
  if (left->pre.empty() || right->pre.empty()) {
    // Two plain releases tie; otherwise the side without identifiers wins: 1.0.0 against
    // 1.0.0-alpha gives 1.
    return left->pre.empty() == right->pre.empty() ? 0 : (left->pre.empty() ? 1 : -1);
  }
  const std::size_t common = std::min(left->pre.size(), right->pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int c = compare_identifiers(left->pre[i], right->pre[i]); c != 0) return c;
  }
  if (left->pre.size() == right->pre.size()) return 0;
  return left->pre.size() < right->pre.size() ? -1 : 1;
}

InstallOps InstallOps::system() {
  InstallOps ops;
  ops.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  ops.fsync = [](int fd) { return ::fsync(fd); };
  return ops;
}

Status replace_file(const std::filesystem::path& target, std::string_view contents, const InstallOps& ops) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return err("cannot read " + target.string() + ": " + system_error());
  if (!S_ISREG(info.st_mode)) return err(target.string() + " is not a regular file");
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // mkostemp overwrites the six X in place, so they must end the name. The same folder keeps the
  // rename on one file system, where it can be atomic.
  std::string temp_path = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return err("cannot create a file in " + folder.string() + ": " + system_error());
  TempFile temp(std::move(temp_path), fd);

  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(temp.fd(), contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("writing " + temp.path() + " failed: " + system_error());
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so without this step the installed program would
  // lose its execute bits.
  if (::fchmod(temp.fd(), info.st_mode & 07777) != 0) return err("chmod " + temp.path() + " failed: " + system_error());
  // Syncing before the rename keeps a crash from leaving the program's name on incomplete data.
  if (ops.fsync(temp.fd()) != 0) return err("syncing " + temp.path() + " failed: " + system_error());
  // A late write error can surface at close. The file must also be closed before anyone runs it:
  // Linux refuses to execute a file that is open for writing.
  if (temp.close() != 0) return err("closing " + temp.path() + " failed: " + system_error());
  if (ops.rename(temp.path().c_str(), target.c_str()) != 0) {
    return err("renaming over " + target.string() + " failed: " + system_error());
  }
  temp.keep();

  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)ops.fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

Result<Json> Updater::check() const {
  // The key is not used here, but checking it first reports a build without updates before any
  // network request.
  TW_TRY(update_key(config_));
  auto release = latest_release(config_);
  if (!release) return std::move(release).take_error();
  auto newer = compare_versions(release->version, config_.current_version);
  if (!newer) return wrap("update check failed: ", newer);
  if (*newer <= 0) return Json(nullptr);
  // The url and signature stay out of the offer; install reads them from the feed itself.
  Json offer = Json::object();
  offer["version"] = release->version;
  offer["notes"] = release->notes;
  offer["date"] = release->date;
  return offer;
}

namespace {

// True when `trusted_comment` has the field "version:<version>" (fields are
// separated by tabs or spaces, as minisign writes "timestamp:…\tfile:…").
bool names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    const std::size_t end = std::min(trusted_comment.find_first_of("\t ", start), trusted_comment.size());
    // Whole fields are compared, so "version:1.1.0-rc.1" does not pass for 1.1.0. In "timestamp:1
    // version:1.1.0" the first field ends at 11, and the second, from 12 on, matches.
    if (trusted_comment.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Status Updater::install() const {
  auto key = update_key(config_);
  if (!key) return std::move(key).take_error();
  auto release = latest_release(config_);
  if (!release) return std::move(release).take_error();
  auto newer = compare_versions(release->version, config_.current_version);
  if (!newer) return wrap("update check failed: ", newer);
  // Unlike in check, this is an error: without it a direct install could put back an older
  // release.
  if (*newer <= 0) return err("no newer release to install");
  auto signature = minisign::parse_signature(minisign::file_text(release->signature));
  if (!signature) return wrap("update refused: ", signature);
  // The feed's version is only a claim; the signed trusted comment must
  // repeat it, or an older signed build could be offered as a newer one.
  // (Checked before the download; the verification below covers the comment.)
  if (!names_version(signature->trusted_comment, release->version)) {
    return err("update refused: the signature does not name version " + release->version);
  }

  // The target is settled before the download, so a program file that cannot be located costs no
  // transfer.
  std::filesystem::path target = config_.target;
  if (target.empty()) {
    auto running = running_program_path();
    if (!running) return wrap("update install failed: ", running);
    target = std::move(*running);
  }

  auto file = fetch(release->url, kDownloadLimits);
  if (!file) return wrap("update download failed: ", file);
  // Verification and replacement use the same bytes in memory, so what is installed is what was
  // verified.
  if (auto verified = minisign::verify(*key, *signature, *file); !verified) {
    return wrap("update refused: ", verified);
  }
  if (auto replaced = replace_file(target, *file, ops_); !replaced) {
    return wrap("update install failed: ", replaced);
  }
  return ok_status();
}

}  // namespace tarnwick::host
