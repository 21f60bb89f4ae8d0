#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgcheck/safari/SafariExtensionInfo.h"
#include "platform/log/Logger.h"

namespace dravik {

// What an app extension's Info.plist says about it.
struct AppexInfo {
  std::optional<std::string> pointIdentifier;
  std::optional<std::string> displayName;
};

// Lists the Safari extensions of one local user: runs the plug-in registry tool as that user,
// parses its listing ("+    com.example.ext(1.2)\t<uuid>\t<date>\t/path/Ext.appex"), reads each
// listed extension's Info.plist and keeps those whose extension point begins with
// "com.apple.Safari.". Nothing is cached; each call runs the tool again and blocks while it
// runs. Every failure ends in an empty list with an error line in the host program's log
// (category "safariextensionenumerator"); lines that do not parse and extensions whose
// Info.plist cannot be read are skipped silently.
class SafariExtensionEnumerator {
 public:
  // The listing for a user id, or none. May be called from any thread.
  using RunPluginkit = std::function<std::optional<std::string>(std::uint32_t uid)>;
  // The point identifier and display name of an app extension bundle. Any thread.
  using ReadAppexInfo = std::function<AppexInfo(const std::string& appexPath)>;

  static constexpr std::string_view safariPointIdentifierPrefix = "com.apple.Safari.";
  static constexpr std::string_view kPluginkitPath = "/usr/bin/pluginkit";
  // Settings (seconds) of the tool's time limit and of the grace after the terminate request.
  static constexpr std::string_view kTimeoutSetting = "pluginkitTimeout";
  static constexpr std::string_view kTerminateGraceSetting = "pluginkitTerminateGrace";

  SafariExtensionEnumerator(RunPluginkit runPluginkit, ReadAppexInfo readAppexInfo);

  // In listing order; an extension listed twice comes back twice.
  std::vector<SafariExtensionInfo> enumerate(std::uint32_t uid) const;

  // Runs "/usr/bin/pluginkit -mAvD" as the user: the user's uid, groups and home, never root.
  // The tool gets a terminate request at the time limit (30 s) and its process group is killed
  // after a short grace (2 s); both pipes are read throughout. A tool ended by a signal gives
  // none; one that exits, even with a non-zero status or after the terminate request, gives
  // what it printed when that is UTF-8. Without the tool the spawn failure is logged.
  static std::optional<std::string> defaultRunPluginkit(std::uint32_t uid);
  // The same runner for another program, which stands in for the tool in tests.
  static RunPluginkit pluginkitRunner(std::filesystem::path program);
  // Reads "<path>/Contents/Info.plist" (XML or binary) the way files in users' folders are
  // read: no link at its name, a regular file only, with a size cap. Writes no log line.
  static AppexInfo defaultReadAppexInfo(const std::string& appexPath);

 private:
  std::vector<SafariExtensionInfo> parse(std::string_view listing) const;

  platform::Logger logger_;
  RunPluginkit runPluginkit_;
  ReadAppexInfo readAppexInfo_;
};

}  // namespace dravik
