#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// One entry of the operating system's process table.
struct ProcessListEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  // The short command name, as the kernel keeps it (at most 15 bytes on Linux).
  std::string name;
};

// One "/proc/<pid>/stat" line read; nothing when it is cut off or malformed. The name is the
// text between the first "(" and the last ")", since a name may itself hold ") ".
std::optional<ProcessListEntry> parseProcessStat(std::string_view text);

// Every process of the table, read from the folder of process entries ("/proc" by default);
// an errno value when the folder cannot be read. Processes that end while the table is read
// are left out.
std::expected<std::vector<ProcessListEntry>, int> GetBSDProcessList(
    const std::filesystem::path& procFolder = "/proc");

// The first process whose name equals the given one, compared without regard to case over at
// most 17 characters; -1 when none does or the table cannot be read.
pid_t processIdForProcessName(std::string_view name,
                              const std::filesystem::path& procFolder = "/proc");
bool processRunning(pid_t pid, const std::filesystem::path& procFolder = "/proc");
// The short name, empty for an unknown process.
std::string processName(pid_t pid, const std::filesystem::path& procFolder = "/proc");

}  // namespace qel
