#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/ExecutableMapping.h"

// Parsers over the texts of a process's /proc files. They read nothing themselves, so that
// every odd text the kernel can produce is tested with literals; CodeObject does the reading.
namespace platform::proc_text {

// From /proc/<pid>/stat: the start time in clock ticks since boot (field 22) and the short
// name, which sits in parentheses and may itself hold spaces and parentheses.
struct StatFacts {
  unsigned long long startTime = 0;
  std::string name;
};
std::optional<StatFacts> parseStat(std::string_view text);

// The "TracerPid:" line of /proc/<pid>/status (or of one thread's, /proc/<pid>/task/<tid>/status).
std::optional<pid_t> parseTracerPid(std::string_view status);

// The "Gid:" line of /proc/<pid>/status: the real, effective, saved and file-system group.
struct GroupIds {
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
  gid_t fileSystem = 0;
  bool operator==(const GroupIds&) const = default;
};
std::optional<GroupIds> parseGroupIds(std::string_view status);

// The "NSpid:" line of /proc/<pid>/status: how many pid namespaces it shows the process in, one
// per level from the namespace of the /proc read down to the process's own.
std::optional<std::size_t> parsePidNamespaceDepth(std::string_view status);

// The loader variables (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT) set in the NUL-separated
// entries of /proc/<pid>/environ.
std::vector<std::string> parseLoaderVariables(std::string_view environment);

// The executable regions of /proc/<pid>/smaps (or /proc/<pid>/maps, which lacks the page
// counts). Fails on a line it cannot read, so that nothing is overlooked.
std::expected<std::vector<ExecutableMapping>, std::string> parseExecutableMappings(
    std::string_view smaps);

// Whether the auxiliary vector (the bytes of /proc/<pid>/auxv) marks the process as running in
// secure-execution mode (AT_SECURE: a set-id program or one that gained capabilities). Nothing
// for bytes that are no auxiliary vector.
std::optional<bool> parseSecureExecution(std::string_view auxv);

}  // namespace platform::proc_text
