#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel {

class QELProcInfo;

// What answering a filter reads of a launch. Identity: the name the file has here, its version
// (device, inode, size and times: a change of owner, mode or extended attributes changes its
// change time), the process's user, groups and short name, and its parent's executable and
// user, with the local accounts and the mounts as they are. Content: the file's bytes as well.
// Other: anything else (the time, the environment, the arguments, other files, the network,
// the agent's own state). A decision that read only Identity, or Content of a file nobody can
// change unseen, answers every later launch with the same facts alike (DecisionMemo).
enum class ConsultedFacts { Identity, Content, Other };

// What a filter can be looked up by instead of being asked: the keys under which it can apply
// to a launch, and how the launch's own keys of that fact are read. A launch none of whose keys
// meets one of the filter's fails the filter, and the filter would have done nothing else on
// the way (no line above trace level, no fact read that the launch's keys do not read too).
struct LaunchKeys {
  // The launch's keys of the fact, read from the process the filter tests (the parent in a
  // parent pass), or nothing when the fact is missing in a way each such filter reports: then
  // every filter of the fact is asked. Filters with the same reader share one table, and the
  // reader runs at most once per pass, when the walk reaches the first of them.
  using Reader = std::optional<std::vector<std::string>> (*)(QELProcInfo& subject);
  // A key meets a launch's key when they are equal, or when it is contained in it.
  enum class Match { equal, contained };

  Reader reader = nullptr;  // none: the filter never applies, whatever the launch
  // What the reader reads; filters with one reader read the same.
  ConsultedFacts consulted = ConsultedFacts::Other;
  Match match = Match::equal;
  std::vector<std::string> keys;

  // A filter that fails every launch before reading anything.
  static LaunchKeys never() { return {}; }
};

}  // namespace qel
