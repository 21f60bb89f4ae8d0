#pragma once

#include <chrono>
#include <filesystem>

#include "platform/process/ProcessLister.h"

namespace platform {

// Asks "pgrep -x <name>" through the command runner, which drains both of its pipes and holds
// it to a time limit: exit status 0 is a match, 1 none, anything else an error.
class PgrepProcessLister final : public ProcessLister {
 public:
  static constexpr const char* kDefaultProgram = "/usr/bin/pgrep";

  explicit PgrepProcessLister(std::filesystem::path program = kDefaultProgram,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : program_(std::move(program)), timeout_(timeout) {}

  std::expected<bool, std::string> isRunning(const std::string& name) override;

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform
