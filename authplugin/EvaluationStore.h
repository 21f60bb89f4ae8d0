#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace authplugin {

// Answers already given, shared by every mechanism of one plug-in. An answer belongs to one
// process (pid and start time, so a process reusing the pid finds nothing), one client path and
// one right: an allow for one right is never replayed for another. A request without a right
// takes the process's latest answer, which is how an installer's follow-up request replays the
// answer to its first. Entries of processes that have exited are dropped as the store is used.
class EvaluationStore {
 public:
  // Values as the enforcement service's event responses have them.
  static constexpr std::int64_t kAsked = 2;
  static constexpr std::int64_t kDenied = 4;
  static constexpr std::int64_t kAllowed = 16;

  struct ProcessKey {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    std::string clientPath;
    auto operator<=>(const ProcessKey&) const = default;
  };

  std::optional<std::int64_t> lookup(const ProcessKey& process, const std::string& right);
  // Storing nothing removes the right's answer.
  void update(const ProcessKey& process, const std::string& right,
              std::optional<std::int64_t> value);
  std::size_t processCount();

  // The start time of a running process, nothing when it is gone.
  static std::optional<unsigned long long> startTimeOf(pid_t pid);

 private:
  struct Answers {
    std::map<std::string, std::int64_t> byRight;
    std::optional<std::int64_t> latest;
  };
  void dropExited();

  std::mutex mutex_;
  std::map<ProcessKey, Answers> answers_;
};

}  // namespace authplugin
