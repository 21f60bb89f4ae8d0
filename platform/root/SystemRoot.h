#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// The agent's own files live under a system root: "/" on a real installation, or the folder
// named by ZV_ROOT, so that tests and the demo run whole agents inside a temporary folder.
// Paths written into files stay logical ("/Library/..."); every reader resolves them here, to
// where Linux keeps them (FileSystemLayout) under the root. The operating system's own facts
// (/proc, accounts, host names) are never resolved.
class SystemRoot {
 public:
  // Logical folders of the Linux layers (the agent directory itself is a base constant).
  static constexpr std::string_view kSocketFolder = "/var/run/velmora";
  static constexpr std::string_view kLogFolder = "/var/log/velmora";
  static constexpr std::string_view kKeyStoreFolder = "/var/lib/velmora/keychains";
  static constexpr std::string_view kInstallFolder = "/usr/local/velmora/agent";
  static constexpr std::string_view kQuarantineFolder = "/usr/local/velmora/quarantine";
  static constexpr std::string_view kLaunchDaemonsFolder = "/Library/LaunchDaemons";
  static constexpr std::string_view kLaunchAgentsFolder = "/Library/LaunchAgents";
  static constexpr std::string_view kSettingsFolder = "/etc/velmora";

  // The root folder: ZV_ROOT when set and not empty, else "/". Read once per process.
  static const std::filesystem::path& root();

  // The real location of a logical path; relative paths are taken as relative to "/".
  static std::filesystem::path resolve(const std::filesystem::path& logicalPath);
  // The same under a root given here (a test's or the demo's, before it is the process's).
  static std::filesystem::path under(const std::filesystem::path& rootFolder,
                                     const std::filesystem::path& logicalPath);

  // The logical path of a real one under the root, or the path itself when it lies outside.
  static std::filesystem::path logical(const std::filesystem::path& realPath);

  // True when running inside a temporary root rather than "/".
  static bool isRelocated();

  // Tests that stay in one process switch the root here; call before other threads start.
  static void setRootForTesting(const std::filesystem::path& root);
};

}  // namespace platform
