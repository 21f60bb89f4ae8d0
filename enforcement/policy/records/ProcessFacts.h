#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// What /proc tells of a running process: its parent, effective ids, name and start time. At
// exec-permission time these still describe the program before the exec, so launch records
// take name and path from the decision buffer, never from here.
struct ProcessFacts {
  pid_t ppid = 0;
  uid_t uid = 0;  // effective
  gid_t gid = 0;  // effective
  std::string name;
  unsigned long long startTime = 0;  // clock ticks since boot; survives an exec

  // Nothing when the process is gone or its entries cannot be read.
  static std::optional<ProcessFacts> read(pid_t pid);
  // The start time alone, for telling a reused pid from the process a record was made for.
  static std::optional<unsigned long long> startTimeOf(pid_t pid);

  // The parsers, over the entries' text. "stat" holds the name in parentheses, which may
  // itself hold spaces and parentheses; "status" has one "Name:\tvalue" line per fact.
  struct Stat {
    std::string name;
    pid_t ppid = 0;
    unsigned long long startTime = 0;
  };
  static std::optional<Stat> parseStat(std::string_view text);
  struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  static std::optional<Ids> parseStatusIds(std::string_view text);
  // The kernel cuts a name at 15 bytes; such a name is replaced by the executable's file name
  // when that begins with it.
  static std::string fullName(const std::string& shortName, std::string_view executablePath);
};

}  // namespace qel
