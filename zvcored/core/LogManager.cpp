/*
 * Exports the agent's log lines to a file for the user who asks, and switches the agent's
 * diagnostic logging on or off. An export checks the target URL, collects into a temporary folder,
 * archives the result there and copies the archive out with the requester's rights. Switching sets
 * the level of each subsystem in turn and then updates a marker file, from which the state is
 * later answered. These operations share one mutex, so an export and a level change never overlap.
 */
#include "zvcored/core/LogManager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "base/config/archive/AppleArchiver.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/FileQueries.h"
#include "base/config/util/Url.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FilesAsUser.h"
#include "platform/root/SystemRoot.h"
#include "zvcored/core/CoreRuntime.h"

namespace zv {
namespace {

// A folder that some platforms' collections carry and that the archive does not need.
constexpr std::string_view kUnneededFolder = "dsc";

// For display only: the words are joined without quoting, so a predicate with spaces in it does
// not show where the argument ends.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The collection's selection: every subsystem of the agent, as one predicate.
std::string predicate(const std::vector<std::string>& subsystems) {
  // The names a and b give "subsystem == 'a' || subsystem == 'b'". Nothing is escaped, so a name
  // must not hold a single quote.
  std::string text;
  for (const auto& subsystem : subsystems)
    text += (text.empty() ? "subsystem == '" : " || subsystem == '") + subsystem + "'";
  return text;
}

// These words only go into the log; the collection itself is started through the log tool with the
// list of subsystems. A change to one has to be matched in the other, or the log shows a command
// that was not run.
std::vector<std::string> collectArguments(const std::filesystem::path& output) {
  return {"collect", "--predicate", predicate(LogManager::subsystemsToCollect()), "--output",
          output.string()};
}

// Also for the log only. Switching off resets the subsystem instead of naming a lower level, just
// as setLevel() is called with no level in that case.
std::vector<std::string> configArguments(bool enable, const std::string& subsystem) {
  if (enable)
    return {"config", "--mode", "level:debug", "--mode", "persist:debug", "--subsystem", subsystem};
  return {"config", "--reset", "--subsystem", subsystem};
}

// Switching on creates the marker (replacing one that is there); switching off removes it,
// which fails when there is none.
bool markDiagnosticLogging(const std::filesystem::path& marker, bool enabled) {
  if (enabled) return platform::writeFileAtomically(marker, "", {.mode = 0644}).has_value();
  std::error_code error;
  // Returns false both when the file was not there and when it could not be removed; the error
  // code, which would tell them apart, is dropped.
  return std::filesystem::remove(marker, error);
}

// Adds to the name and replaces nothing: "report.txt" with "x" becomes "report.txt.x".
std::filesystem::path withExtension(const std::filesystem::path& path, std::string_view extension) {
  return path.string() + "." + std::string(extension);
}

// Only the requester may read the archive: it holds every program's log lines.
constexpr mode_t kDeliveredMode = 0600;

// Everything from one descriptor to the other; false with errno set.
bool copyAll(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    // A signal interrupted the read before any byte came, so the same read is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // A write may take less than it was offered. If 65536 bytes were read and the first write
    // takes 40000, the next one starts at offset 40000 with the remaining 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return false;
      done += written;
    }
  }
}

}  // namespace

LogManager::LogManager(std::shared_ptr<platform::LogTool> logTool,
                       const std::string& agentDirectory, asio::any_io_executor executor,
                       std::filesystem::path temporaryFolder)
    : logger_(std::string(Constants::ZVCore::bundleID), "logmanager"),
      logTool_(std::move(logTool)),
      markerFile_(platform::SystemRoot::resolve(agentDirectory) / std::string(kMarkerFileName)),
      temporaryFolder_(std::move(temporaryFolder)),
      strand_(asio::make_strand(std::move(executor))) {}

LogManager::LogManager()
    : LogManager(platform::LogTool::shared(), AgentConfiguration::shared().agentDirectory(),
                 CoreRuntime::ownThread()) {}

// Posting never runs the work inside this call, even from the strand itself, so the caller goes on
// at once and the queued pieces run one after another. Whatever the work refers to must still
// exist by then.
void LogManager::enqueue(std::function<void()> work) { asio::post(strand_, std::move(work)); }

// Exports and the diagnostic switch both use this list, so the subsystems whose level is raised
// are the same ones that are collected.
const std::vector<std::string>& LogManager::subsystemsToCollect() {
  // Every program of the agent logs under one of these, the control tool and the enforcement
  // family's configuration loading included.
  static const std::vector<std::string> subsystems{
      "com.velmora.qel",
      "com.velmora.qel.common",
      "com.velmora.qel.authplugin",
      "com.velmora.zv.Wrenfield",
      "com.velmora.zv.agentctl",
      "com.velmora.zv.core",
      "com.velmora.zv.eventprocessor",
      "com.velmora.zv.eventuploader",
      "com.velmora.zv.fileinventory",
      "com.velmora.zv.localsecurity",
      "com.velmora.zv.common",
      "com.apple.Authorization",
  };
  return subsystems;
}

std::string LogManager::commandLine(const std::vector<std::string>& arguments) const {
  return fmt::format("\"{} {}\"", logTool_->path(), joined(arguments));
}

void LogManager::logResult(const platform::LogToolResult& result) const {
  logger_.debug("Return code: {}\nOutput: {}\nError: {}", result.status, result.output,
                result.error);
}

std::expected<std::filesystem::path, LogArchiveURLError> LogManager::processLogArchiveURL(
    const std::string& url, const platform::UserCredentials& requester) const {
  const auto parsed = Url::parse(url);
  // A URL that does not parse or has another scheme becomes an empty path, which the length check
  // below refuses. Decoding turns "%20" back into a space.
  std::string path = parsed && parsed->scheme() == "file" ? percentDecode(parsed->path()) : "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The length is tested first because front() must not be called on an empty string. The root
  // folder "/" has length 1 and is refused by the same test.
  if (path.size() < 2 || path.front() != '/') {
    logger_.error("URL {} doesn't represent a valid path to a file.", url);
    return std::unexpected(LogArchiveURLError{});
  }
  // Links are left to the kernel, which follows them with the requester's rights: resolved
  // here, as root, they would tell what lies in folders the requester may not look into.
  std::filesystem::path destination = std::filesystem::path(path).lexically_normal();
  // The extension is compared with its dot. A name with a different one keeps it and gets the
  // archive extension after it.
  if (destination.extension() != "." + std::string(kArchiveExtension))
    destination = withExtension(destination, kArchiveExtension);
  const auto exists = platform::existsAsUser(requester, destination);
  // An answer that could not be had counts as a refusal, just like a file that is there. The order
  // of the test matters, since the value may be read only when there is one.
  if (!exists || *exists) {
    if (exists)
      logger_.error("File at path \"{}\" already exists.", destination.string());
    else
      logger_.error("File at path \"{}\" cannot be looked at: {}", destination.string(),
                    exists.error().message());
    return std::unexpected(LogArchiveURLError{});
  }
  // This names the log collection; the archiver's own extension is added only when the file is
  // delivered.
  return destination;
}

bool LogManager::exportLogs(const std::string& url, const platform::UserCredentials& requester) {
  // Held until the export is over, so a second export, a level change or a question about the
  // state waits that long.
  std::lock_guard turn(mutex_);
  const auto destination = processLogArchiveURL(url, requester);
  if (!destination) return false;
  auto temporaryDirectory = FileQueries::uniqueTemporaryDirectory(std::nullopt, temporaryFolder_);
  if (!temporaryDirectory) {
    logger_.error("Couldn't create a temporary directory.");
    return false;
  }
  // The result is kept so that the temporary folder is removed after a failed export as well as a
  // good one. Trouble with the removal does not change the answer.
  const bool exported = exportInto(*temporaryDirectory, *destination, requester);
  std::error_code ignored;
  std::filesystem::remove_all(*temporaryDirectory, ignored);
  return exported;
}

bool LogManager::exportInto(const std::filesystem::path& temporaryDirectory,
                            const std::filesystem::path& destination,
                            const platform::UserCredentials& requester) {
  // The collection takes the file name the requester chose, so the archive made from it carries
  // that name too.
  const auto output = temporaryDirectory / destination.filename();
  logger_.info("Started agent logs exporting using command: {}",
               commandLine(collectArguments(output)));
  const auto collected = logTool_->collect(subsystemsToCollect(), output);
  logResult(collected);
  if (collected.status != 0) {
    logger_.error("Agent logs exporting failed.");
    return false;
  }
  std::error_code error;
  // A folder that is not there is no error for remove_all, so the message below appears only when
  // a removal really failed. The export goes on even then, with the folder left in the archive.
  std::filesystem::remove_all(output / std::string(kUnneededFolder), error);
  if (error)
    logger_.info("Failed to remove '{}'", (output / std::string(kUnneededFolder)).string());

  if (!AppleArchiver::archiveDirectory(output.string())) {
    logger_.error("Failed to archive the logs at '{}'.", output.string());
    return false;
  }
  const auto archive = AppleArchiver::archivePath(output.string());
  const auto delivered = withExtension(destination, AppleArchiver::kArchiveExtension);
  if (!deliver(archive, delivered, requester)) {
    logger_.error("Failed to copy the '{}' to '{}'.", archive.string(), delivered.string());
    return false;
  }
  logger_.info("Agent logs exporting successfully completed.");
  return true;
}

// Copies the archive into a file the requester creates; a copy that fails takes that file away.
bool LogManager::deliver(const std::filesystem::path& archive,
                         const std::filesystem::path& delivered,
                         const platform::UserCredentials& requester) {
  // The file is created with the requester's rights, while the archive is read with the daemon's
  // own. The copy is written through the descriptor obtained here, so the path is not opened a
  // second time.
  auto target = platform::createNewFileAsUser(requester, delivered, kDeliveredMode);
  if (!target) {
    logger_.error("Unable to create '{}': {}", delivered.string(), target.error().message());
    return false;
  }
  // O_NOFOLLOW makes the open fail if the archive's last path component is a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const platform::UniqueFd source(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // The steps stop at the first failure, which leaves errno for the message below. The fsync comes
  // before success is reported because a write error may show up only when the data goes to the
  // disk.
  const bool copied = source && copyAll(source.get(), target->get()) && ::fsync(target->get()) == 0;
  if (copied) return true;
  logger_.error("Unable to write '{}': {}", delivered.string(), std::strerror(errno));
  // Removed with the requester's rights, as it was created. If that fails too, the unfinished file
  // stays and the log says so.
  if (auto removed = platform::removeFileAsUser(requester, delivered, target->get()); !removed)
    logger_.error("Unable to remove the unfinished '{}': {}", delivered.string(),
                  removed.error().message());
  return false;
}

bool LogManager::setDiagnosticLogging(bool enabled) {
  std::lock_guard turn(mutex_);
  // A failure does not end the loop, so the remaining subsystems still get their new level. With
  // one failure among the twelve, eleven are changed and the call returns false.
  bool failed = false;
  for (const auto& subsystem : subsystemsToCollect()) {
    logger_.info("{} diagnostic logging using command: {}", enabled ? "Enable" : "Disable",
                 commandLine(configArguments(enabled, subsystem)));
    const auto result = logTool_->setLevel(
        subsystem, enabled ? std::optional(platform::LogLevel::Debug) : std::nullopt);
    logResult(result);
    if (result.status != 0) {
      logger_.error("Diagnostic logging {} failed for a subsystem {}.",
                    enabled ? "enabling" : "disabling", subsystem);
      failed = true;
    } else {
      logger_.info("Diagnostic logging is {} successfully for a subsystem {}.",
                   enabled ? "enabled" : "disabled", subsystem);
    }
  }
  // Levels that were already changed are not put back, and the marker stays as it was, so it
  // changes only after a switch that succeeded for the whole list.
  if (failed) return false;

  if (!markDiagnosticLogging(markerFile_, enabled)) {
    logger_.error("Failed to {} the marker file for diagnostic logging.",
                  enabled ? "create" : "delete");
    return false;
  }
  logger_.info("Marker file for diagnostic logging {} successfully.",
               enabled ? "created" : "deleted");
  return true;
}

// Answers from the marker file alone and does not ask the log tool. If the marker cannot be looked
// at, the answer is false.
bool LogManager::isDiagnosticLoggingEnabled() {
  std::lock_guard turn(mutex_);
  std::error_code ignored;
  return std::filesystem::exists(markerFile_, ignored);
}

}  // namespace zv
