#include "host/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace tarnwick::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

template <typename Done>
bool wait_until(Done done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777U;
}

// A stand-in browser: records its arguments, a copy of the page it was
// started on (a file:// URL; the test's paths encode only spaces) and that page's mode, then
// stays open until the test drops a "quit" file.
fs::path fake_browser(const fs::path& dir) {
  const fs::path script = dir / "browser.sh";
  write_file(script,
             "#!/bin/sh\n"
             "out='" +
                 dir.string() +
                 "'\n"
                 "printf '%s\\n' \"$@\" > \"$out/args.tmp\"\n"
                 "for a; do case \"$a\" in --app=file://*)\n"
                 "  page=$(printf '%s' \"${a#--app=file://}\" | sed 's/%20/ /g')\n"
                 "  cp \"$page\" \"$out/page.html\"; stat -c %a \"$page\" > \"$out/mode\";;\n"
                 "esac; done\n"
                 "mv \"$out/args.tmp\" \"$out/args\"\n"
                 "while [ ! -e \"$out/quit\" ]; do sleep 0.05; done\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(ChromiumWindow, StartsOnAPrivateForwardingPageSoTheTokenStaysOffTheCommandLine) {
  TempDir dir;
  const fs::path profile = dir.path() / "chromium profile";
  const fs::path launch = profile / kLaunchFile;
  // Whatever sits at the launch page's place is replaced, never written through.
  const fs::path victim = dir.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::create_directories(profile);
  fs::create_symlink(victim, launch);

  auto window = make_chromium_window(fake_browser(dir.path()), profile);
  std::atomic<bool> closed{false};
  const std::string url = "http://127.0.0.1:4000/#token=" + std::string(64, 'a') + "&bridge=\"<x>\"";
  ASSERT_TRUE(window->open(url, [&] { closed = true; }).ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "args"); }));

  const std::string args = read_file(dir.path() / "args");
  EXPECT_EQ(args.find("token"), std::string::npos) << args;
  EXPECT_NE(args.find("--app=file://" + dir.path().string() + "/chromium%20profile/launch.html\n"), std::string::npos)
      << args;
  EXPECT_NE(read_file(dir.path() / "page.html")
                .find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:4000/#token=" +
                      std::string(64, 'a') + "&amp;bridge=&quot;&lt;x&gt;&quot;\">"),
            std::string::npos);
  // Camera, microphone and screen are the person's to grant: nothing answers
  // those prompts for them or picks a screen in their place.
  for (const char* flag :
       {"--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", "--auto-select-desktop-capture-source",
        "--auto-accept-this-tab-capture", "--auto-accept-camera-and-microphone-capture"}) {
    EXPECT_EQ(args.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(read_file(dir.path() / "mode"), "600\n");
  EXPECT_EQ(mode_of(profile), 0700U);
  EXPECT_EQ(read_file(victim), "keep me");

  // The person closes the window: the program hears of it and the page is gone.
  write_file(dir.path() / "quit", "");
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(launch)));
}

TEST(ChromiumWindow, ABrowserThatCannotStartIsAnErrorAndLeavesNoPage) {
  TempDir dir;
  const fs::path missing = dir.path() / "no-such-browser";
  auto window = make_chromium_window(missing, dir.path() / "profile");
  bool closed = false;
  const auto opened = window->open("http://127.0.0.1:4000/#token=00", [&] { closed = true; });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "failed to start the window: " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "profile" / kLaunchFile));
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace tarnwick::host
