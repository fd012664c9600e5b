// The desktop window. On Linux it is Debian's Chromium in app mode (the
// system WebKitGTK has no WebRTC), with its own profile inside the data
// directory; other platforms plug their system web view in behind the same
// interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace tarnwick::host {

class Window {
 public:
  virtual ~Window() = default;
  // Opens the window on `url`; `on_closed` runs (on another thread) once
  // the person closes it. On error returns a text naming what failed.
  [[nodiscard]] virtual Status open(const std::string& url, std::function<void()> on_closed) = 0;
  // Brings the open window to the front, as far as the platform lets one
  // program do that to another's window.
  virtual void raise() = 0;
  // Closes the window if it is still open.
  virtual void close() = 0;
};

// The page the window starts on, inside the profile folder: it forwards to
// the address given to `open`, which thus never appears on a command line.
inline constexpr const char* kLaunchFile = "launch.html";

// `browser` is the Chromium binary; `profile_dir` its user-data folder
// (made private to the user).
std::unique_ptr<Window> make_chromium_window(std::filesystem::path browser, std::filesystem::path profile_dir);

// True when a graphical session is reachable (X11 or Wayland).
bool has_display();

}  // namespace tarnwick::host
