#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel {

class QELProcInfo;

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
  Match match = Match::equal;
  std::vector<std::string> keys;

  // A filter that fails every launch before reading anything.
  static LaunchKeys never() { return {}; }
};

}  // namespace qel
