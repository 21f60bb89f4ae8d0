#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/log/LogTool.h"

namespace platform {

// A log tool for tests: records every operation, fails those it is told to, and collects one
// fixed file.
class RecordingLogTool : public LogTool {
 public:
  struct Operation {
    std::string name;  // "collect" or "setLevel"
    std::vector<std::string> subsystems;
    std::filesystem::path output;
    std::optional<LogLevel> level;
  };

  std::string path() const override { return "log"; }
  LogToolResult collect(const std::vector<std::string>& subsystems,
                        const std::filesystem::path& output) override;
  LogToolResult setLevel(const std::string& subsystem, std::optional<LogLevel> level) override;

  std::vector<Operation> operations() const;

  // Set before use.
  std::set<std::string> failingSubsystems;
  bool failCollection = false;
  // Extra folders to leave in the collection, as some platforms do ("dsc").
  std::vector<std::string> extraFolders;
  // Runs inside collect(), before it writes anything.
  std::function<void()> whileCollecting;

 private:
  mutable std::mutex mutex_;
  std::vector<Operation> operations_;
};

}  // namespace platform
