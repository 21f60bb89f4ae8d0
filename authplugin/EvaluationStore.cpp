/*
 * Keeps answers per process in a map guarded by one mutex, and checks the stored start times
 * against /proc on lookup and count. An update sets both the right's answer and the process's
 * latest one.
 */
#include "authplugin/EvaluationStore.h"

#include "platform/process/ProcStat.h"

namespace authplugin {

std::optional<unsigned long long> EvaluationStore::startTimeOf(pid_t pid) {
  auto text = platform::readProcEntry(pid, "stat");
  if (!text) return std::nullopt;
  auto stat = platform::parseProcStat(*text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

// The caller must hold `mutex_`. An entry goes when its pid is gone or now has another start time:
// stored 1000, now 2000, means a new process.
void EvaluationStore::dropExited() {
  std::erase_if(answers_, [](const auto& entry) {
    return startTimeOf(entry.first.pid) != entry.first.startTime;
  });
}

std::optional<std::int64_t> EvaluationStore::lookup(const ProcessKey& process,
                                                    const std::string& right) {
  std::lock_guard lock(mutex_);
  dropExited();
  auto found = answers_.find(process);
  if (found == answers_.end()) return std::nullopt;
  if (right.empty()) return found->second.latest;
  auto answer = found->second.byRight.find(right);
  if (answer == found->second.byRight.end()) return std::nullopt;
  return answer->second;
}

void EvaluationStore::update(const ProcessKey& process, const std::string& right,
                             std::optional<std::int64_t> value) {
  std::lock_guard lock(mutex_);
  auto& answers = answers_[process];
  if (!value) {
    answers.byRight.erase(right);
    // The latest answer goes too, so a request without a right cannot replay the removed one.
    answers.latest.reset();
    return;
  }
  if (!right.empty()) answers.byRight[right] = *value;
  answers.latest = *value;
}

std::size_t EvaluationStore::processCount() {
  std::lock_guard lock(mutex_);
  dropExited();
  return answers_.size();
}

}  // namespace authplugin
