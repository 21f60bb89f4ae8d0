#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"

namespace zv {

// Where the policy cycle hands each scheduled-command policy: the task manager reads the
// policy's last run from its schedule record and arms the policy's triggers.
class ScheduleUpdating {
 public:
  // Why a policy's triggers could not be armed, in the task manager's words.
  struct Error {
    std::string description;
  };

  virtual ~ScheduleUpdating() = default;
  virtual std::expected<void, Error> updateSchedules(
      std::shared_ptr<const RemoteScheduledClientCommandContract> contract) = 0;
};

}  // namespace zv
