#pragma once

#include <memory>

#include "base/config/settings/AgentConfiguration.h"

namespace zv {

// STAND-IN for task polling, until the task engine is built: it polls nothing.
class StandInTaskPolling {
 public:
  explicit StandInTaskPolling(std::shared_ptr<AgentConfiguration> agentConfiguration)
      : agentConfiguration_(std::move(agentConfiguration)) {}

  void start() {}

 private:
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
};

}  // namespace zv
