#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// A package whose install will be elevated (response 8) or whose answer waits for the user
// (response 2): its event, the installing process's record and the evaluation that decided it.
struct QELEventResult {
  std::shared_ptr<QELStoredEvent> event;
  std::shared_ptr<QELProcInfo> procInfo;
  std::shared_ptr<const QELPolicyEvaluationResult> result;
};

// The pending installs in the order they were added (one package may appear more than once),
// with the lock that guards them. The entries' events change only while the lock is held; a
// caller works on copies, so no callback ever runs with the lock held.
class QELPendingInstalls {
 public:
  void add(QELEventResult entry);
  bool empty() const;
  // Copies of the entries, each event copied too.
  std::vector<QELEventResult> snapshot() const;
  // Sets the response of the entry with that event (the same object); false when it is gone.
  bool setResponse(const QELEventResult& entry, std::int64_t response);
  // Removes the entry with that event; false when another caller removed it first.
  bool remove(const QELEventResult& entry);
  // The first entry of the pid whose package file name equals `packageName` ignoring case and
  // whose install will be elevated.
  std::optional<QELEventResult> findElevated(const std::string& packageName,
                                             std::int32_t pid) const;
  // Removes the pid's entries whose install will be elevated; returns how many went.
  std::size_t clearElevated(std::int32_t pid);

 private:
  mutable std::mutex mutex_;
  std::vector<QELEventResult> entries_;
};

}  // namespace qel
