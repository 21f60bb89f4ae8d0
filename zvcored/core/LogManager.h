#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/LogTool.h"
#include "platform/log/Logger.h"

namespace zv {

// The destination of an export is not a file that may be written (logged where found).
struct LogArchiveURLError {};

// Exports the agent's logs into one archive at a path the user chose, and switches diagnostic
// logging (debug lines kept on disk) for every subsystem of the agent. One operation runs at a
// time: a request that comes meanwhile, a second export included, waits for its turn.
class LogManager {
 public:
  // `agentDirectory` is logical (the marker file lives there); the temporary folder is where
  // the logs are collected and archived before the archive moves to its destination.
  LogManager(std::shared_ptr<platform::LogTool> logTool, const std::string& agentDirectory,
             std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path());
  // The machine's log tool and the shared configuration's agent directory.
  LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Takes a file URL ("file:///path"). The archive is delivered at the destination path with
  // "logarchive" (unless it ends so already) and the archive extension appended.
  bool exportLogs(const std::string& url);
  bool setDiagnosticLogging(bool enabled);
  bool isDiagnosticLoggingEnabled();

  // Diagnostic logging counts as on exactly while this file exists.
  const std::filesystem::path& diagnosticLoggingMarkerFile() const { return markerFile_; }

  static const std::vector<std::string>& subsystemsToCollect();
  static constexpr std::string_view kMarkerFileName = "log_persistence_enabled";
  static constexpr std::string_view kArchiveExtension = "logarchive";

 private:
  std::expected<std::filesystem::path, LogArchiveURLError> processLogArchiveURL(
      const std::string& url) const;
  bool exportInto(const std::filesystem::path& temporaryDirectory,
                  const std::filesystem::path& destination);
  std::string commandLine(const std::vector<std::string>& arguments) const;
  void logResult(const platform::LogToolResult& result) const;

  platform::Logger logger_;
  std::shared_ptr<platform::LogTool> logTool_;
  std::filesystem::path markerFile_;
  std::filesystem::path temporaryFolder_;
  std::mutex mutex_;
};

}  // namespace zv
