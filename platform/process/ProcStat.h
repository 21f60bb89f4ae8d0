#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The facts of /proc/<pid>/stat that the agent reads. The name sits in parentheses and may
// itself hold spaces and parentheses, so fields are counted from the last ")".
struct ProcStat {
  std::string name;
  char state = 0;
  pid_t ppid = 0;
  // The controlling terminal's device number (major in bits 8-15, minor in 0-7 and 20-31);
  // 0 for none.
  unsigned int ttyNr = 0;
  unsigned long long userTime = 0;    // clock ticks in user mode
  unsigned long long systemTime = 0;  // clock ticks in the kernel
  long threads = 0;                   // threads in the process
  unsigned long long startTime = 0;   // clock ticks since boot; survives an exec
};
std::optional<ProcStat> parseProcStat(std::string_view text);

// The resident pages of /proc/<pid>/statm (its second field).
std::optional<unsigned long long> parseProcStatmResident(std::string_view text);

// The facts of /proc/<pid>/status that the agent reads ("Key:\tvalue" lines).
struct ProcStatus {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;
  bool noNewPrivileges = false;
};
std::optional<ProcStatus> parseProcStatus(std::string_view text);

// One entry of /proc/<pid>, read whole with plain system calls (none of the stream machinery:
// launch decisions read these on their way). Nothing when the process or entry is gone.
std::optional<std::string> readProcEntry(pid_t pid, std::string_view entry);

}  // namespace platform
