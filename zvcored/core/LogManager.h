#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/LogTool.h"
#include "platform/log/Logger.h"
#include "platform/process/UserCredentials.h"

namespace zv {

// The destination of an export is not a file that may be written (logged where found).
struct LogArchiveURLError {};

// Exports the agent's logs into one archive at a path the user chose, and switches diagnostic
// logging (debug lines kept on disk) for every subsystem of the agent. The archive is written
// with the rights of the user who asked for it (their ids and groups, FilesAsUser): created new,
// never through a link at its name, mode 0600, owned by them, so nobody gets the root-only logs
// into a folder they could not write themselves, or into a file that is there already. One
// operation runs at a time: a request that comes meanwhile, a second export included, waits for its
// turn. Callers that must not wait (the service threads) hand their work to the manager's strand
// with `enqueue` and answer from there.
class LogManager {
 public:
  // `agentDirectory` is logical (the marker file lives there); the temporary folder is where
  // the logs are collected and archived before the archive moves to its destination. Queued
  // work runs on `executor`, one at a time.
  LogManager(std::shared_ptr<platform::LogTool> logTool, const std::string& agentDirectory,
             asio::any_io_executor executor,
             std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path());
  // The machine's log tool and the shared configuration's agent directory, on a thread of its
  // own.
  LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Takes a file URL ("file:///path"). The archive is delivered at the destination path with
  // "logarchive" (unless it ends so already) and the archive extension appended, made with the
  // requester's rights. Links in the path are followed as the requester may follow them.
  bool exportLogs(const std::string& url, const platform::UserCredentials& requester);
  bool setDiagnosticLogging(bool enabled);
  bool isDiagnosticLoggingEnabled();
  // Runs `work` on the manager's strand after what is queued there, without waiting for it.
  void enqueue(std::function<void()> work);

  // Diagnostic logging counts as on exactly while this file exists.
  const std::filesystem::path& diagnosticLoggingMarkerFile() const { return markerFile_; }

  static const std::vector<std::string>& subsystemsToCollect();
  static constexpr std::string_view kMarkerFileName = "log_persistence_enabled";
  static constexpr std::string_view kArchiveExtension = "logarchive";

 private:
  std::expected<std::filesystem::path, LogArchiveURLError> processLogArchiveURL(
      const std::string& url, const platform::UserCredentials& requester) const;
  bool exportInto(const std::filesystem::path& temporaryDirectory,
                  const std::filesystem::path& destination,
                  const platform::UserCredentials& requester);
  bool deliver(const std::filesystem::path& archive, const std::filesystem::path& delivered,
               const platform::UserCredentials& requester);
  std::string commandLine(const std::vector<std::string>& arguments) const;
  void logResult(const platform::LogToolResult& result) const;

  platform::Logger logger_;
  std::shared_ptr<platform::LogTool> logTool_;
  std::filesystem::path markerFile_;
  std::filesystem::path temporaryFolder_;
  asio::strand<asio::any_io_executor> strand_;
  std::mutex mutex_;
};

}  // namespace zv
