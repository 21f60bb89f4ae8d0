#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace platform {

// Whether a program runs, by its process name (the kernel's short name, matched exactly).
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;

  // True when at least one process has exactly this name; an error text when the question
  // could not be asked (the lister's tool cannot be started or failed).
  virtual std::expected<bool, std::string> isRunning(const std::string& name) = 0;

  // pgrep, on a short time limit.
  static std::unique_ptr<ProcessLister> system();
};

}  // namespace platform
