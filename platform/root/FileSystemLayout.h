#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Where the agent's files live on Linux. The agent's code, its files and its messages name the
// logical locations the agent has always used (the agent directory "/Library/Application
// Support/Velmora/Agent", the install folder "/usr/local/velmora/agent", ...); on Linux each
// lives where the File System Hierarchy Standard puts such files. This table is the one place
// that says where: SystemRoot::resolve maps every logical path through it (the longest
// matching entry wins; a path no entry covers stays as it is), the install rules and the
// Debian package put the files there, and the README shows the same table.
struct LayoutEntry {
  std::string_view logical;
  std::string_view onLinux;
  std::string_view holds;
};

class FileSystemLayout {
 public:
  static std::span<const LayoutEntry> entries();

  // The Linux location of a logical path (absolute; a relative path is taken from "/").
  static std::filesystem::path onLinux(const std::filesystem::path& logical);
  // The logical path of a Linux location, or the location itself when no entry covers it.
  static std::filesystem::path logical(const std::filesystem::path& onLinux);
  // A text (a log line) with every logical location in it named where Linux keeps it, so that
  // an administrator finds the file it names. Only whole locations at the start of a path are
  // replaced: "/srv/Library/LaunchDaemons" and "/Library/LaunchDaemonsX" stay as they are.
  static std::string withLinuxLocations(std::string_view text);
};

}  // namespace platform
