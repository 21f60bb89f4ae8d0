#pragma once

#include <memory>

namespace zv {

// STAND-IN for the task manager, until the task engine is built: the process-wide instance
// exists and runs nothing.
class StandInTaskManager {
 public:
  static std::shared_ptr<StandInTaskManager> shared() {
    static const auto instance = std::make_shared<StandInTaskManager>();
    return instance;
  }
};

}  // namespace zv
