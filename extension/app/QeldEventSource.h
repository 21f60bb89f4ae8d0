#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/system/ConsoleUser.h"

namespace qel {

// Where the enforcement service takes launch events from, as the root-owned settings file
// "/etc/velmora/event-source.json" under the system root says:
//
//   {"source": "fanotify", "mounts": ["/srv/apps"], "launchesPerUser": 4096}
//   {"source": "scripted", "script": "/tmp/demo/launches.jsonl", "consoleUser": "nobody"}
//
// Real installations have none: fanotify on every local file system. A file that is present but
// cannot be used (not root's, not JSON, an unknown member or source, "mounts" that is not a
// list of absolute folders) stops qeld: reading it as absent would watch everything. Tests and
// the demo point fanotify at a tmpfs they mounted, or use the scripted source, which delivers
// the script's
// events once the service listens and logs each answer as it comes (a script that is a FIFO
// delivers each launch as it is written, so a test can answer one before it sends the next).
// "consoleUser" (the scripted source only, so never on a real installation) names the account
// that sits at the console for the whole run, in place of the machine's login sessions: tests
// and the demo make their user application's account the console user with it.
// "launchesPerUser" bounds the launches one user may have held at once (each keeps descriptors
// until it is answered); past it the user's further launches are denied.
struct QeldEventSource {
  static constexpr std::string_view kSettingsFile = "/etc/velmora/event-source.json";

  bool scripted = false;
  std::vector<std::string> mounts;
  std::optional<std::filesystem::path> script;
  std::optional<platform::ConsoleUser> consoleUser;
  std::size_t launchesPerUser = QELEndpointSecurityManager::kLaunchesPerUser;

  // The source the settings file names, or why the file cannot be used.
  static std::expected<QeldEventSource, std::string> fromSettings();

  // The console user the settings name, which never changes; null: the machine's.
  std::shared_ptr<platform::ConsoleUserSource> consoleUserSource() const;
  // The client factory; alive() is called from the fanotify reader's loop each interval.
  QELEndpointSecurityManager::ClientFactory factory(std::chrono::milliseconds aliveInterval,
                                                    std::function<void()> alive) const;
  // Delivers the script to a scripted client and logs every answer as it comes; once the script
  // ended, its launches have the wait to be answered.
  void runScript(QELEndpointSecurityManager& manager, std::chrono::milliseconds wait) const;
};

}  // namespace qel
