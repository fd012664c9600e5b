// Shell plugins, reached through the bridge under the "plugin:" namespace,
// outside the core's command catalogue:
//   plugin:app.config       {} -> {"productName", "version", "defaultRelay", "ipGeoEndpoint"}
//   plugin:dialog.open      {"multiple"?: bool, "directory"?: bool, "title"?: text}
//                           -> list of absolute paths, or null when cancelled
//   plugin:process.exit     {"code"?: integer} -> null, then the program exits
//   plugin:process.relaunch {} -> null, then the program exits and starts again
//   plugin:updater.check    {} -> null, or {"version", "notes", "date"} of a newer release
//   plugin:updater.install  {} -> null once the newer release has replaced the
//                           program file; the page then asks for a relaunch
// Desktop notifications use the window's own Notification API.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/updater.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::host {

struct PluginConfig {
  std::string default_relay;
  // Where the page looks up its location by IP; empty: no lookup.
  std::string ip_geo_endpoint;
  // The program that shows the native open dialog (zenity's argument
  // conventions). Tests substitute a script that answers without a person.
  std::string dialog_program = "zenity";
  // Called to end the program; `relaunch` asks for a fresh start afterwards.
  std::function<void(int code, bool relaunch)> request_exit;
  // The update feed and key; without a key the updater answers that updates
  // are not configured.
  UpdaterConfig updater;
};

class Plugins {
 public:
  explicit Plugins(PluginConfig config) : config_(std::move(config)), updater_(config_.updater) {}

  static bool is_plugin_command(const std::string& name) { return name.rfind("plugin:", 0) == 0; }

  // Answers one request whose command is a plugin command, echoing its id.
  Json answer(const Json& request);

  // Ends a dialog that is waiting on a person, so that `answer` returns;
  // from then on a dialog is refused. Thread-safe.
  void stop();

 private:
  Result<Json> open_dialog(const Json& args);
  PluginConfig config_;
  Updater updater_;
  std::mutex child_mu_;
  pid_t child_ = -1;  // the dialog program while it runs
  bool stopping_ = false;
};

// Runs `argv` without a shell and returns its standard output and exit code.
// `started`, when given, learns the child's process id as soon as it exists.
struct ProgramOutput {
  int exit_code;
  std::string out;
};
Result<ProgramOutput> run_program(const std::vector<std::string>& argv, const std::function<void(pid_t)>& started = {});

}  // namespace tarnwick::host
