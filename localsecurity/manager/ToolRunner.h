#pragma once

#include <string>
#include <vector>

#include "platform/process/CommandRunner.h"

namespace zv::localsecurity {

// Runs one of the system's account tools: the program and its arguments each a separate
// element, no shell, nothing on standard input.
class ToolRunning {
 public:
  virtual ~ToolRunning() = default;
  virtual platform::CommandResult run(const std::vector<std::string>& arguments) const = 0;
};

class ToolRunner final : public ToolRunning {
 public:
  platform::CommandResult run(const std::vector<std::string>& arguments) const override;
};

}  // namespace zv::localsecurity
