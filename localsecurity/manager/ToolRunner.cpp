#include "localsecurity/manager/ToolRunner.h"

#include <chrono>

namespace zv::localsecurity {

// An account tool that has not finished in this time is not going to.
constexpr std::chrono::seconds kToolTimeLimit{120};

platform::CommandResult ToolRunner::run(const std::vector<std::string>& arguments) const {
  auto result = platform::runCommand(arguments, {.timeout = kToolTimeLimit});
  if (result) return std::move(*result);
  // A tool that cannot be started fails with the reason as its error output.
  return platform::CommandResult{.exitStatus = -1, .standardError = result.error()};
}

}  // namespace zv::localsecurity
