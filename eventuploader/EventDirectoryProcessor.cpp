#include "eventuploader/EventDirectoryProcessor.h"

#include <system_error>

#include "base/server/events/EventSpoolFolders.h"
#include "platform/files/AtomicFile.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
constexpr auto kInProgress = EventSpoolFolders::inProgress;
constexpr auto kCompleted = EventSpoolFolders::completed;
constexpr auto kErrored = EventSpoolFolders::errored;

const platform::Logger& eventDirectoryProcessorLogger() {
  static const platform::Logger instance{"com.velmora.zv.eventuploader", "processing"};
  return instance;
}

std::shared_ptr<const HttpSession> sessionFor(AgentConfiguration& configuration,
                                              HttpSessionSettings settings) {
  const auto endpoint = configuration.agentEndpoint();
  if (!endpoint) return nullptr;
  const auto trust = configuration.shouldValidateServerCertificate()
                         ? ServerTrust::ValidateChainAndHost
                         : ServerTrust::Disabled;
  return std::make_shared<const HttpSession>(endpoint->host(), trust, std::move(settings));
}

// Never a link, whatever it points at. The type the listing reported is used where the file
// system gives one, which spares a look-up per file.
bool isRegularFile(const fs::directory_entry& entry) {
  std::error_code error;
  if (entry.is_symlink(error) || error) return false;
  return entry.is_regular_file(error) && !error;
}

}  // namespace

EventDirectoryProcessor::EventDirectoryProcessor(fs::path transferDirectory,
                                                 AgentConfiguration& configuration,
                                                 HttpSessionSettings sessionSettings,
                                                 BearerTokenSource readyTokens)
    : transferDirectory_(std::move(transferDirectory)),
      configuration_(&configuration),
      uploadSession_(sessionFor(configuration, std::move(sessionSettings))),
      tokens_(readyTokens ? std::move(readyTokens) : BearerTokenSource([&configuration] {
        return configuration.makeBearerToken();
      })) {
  queue_.reserve(kBatchSize);
  for (const auto name : {kInProgress, kCompleted, kErrored}) {
    const auto folder = transferDirectory_ / name;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      eventDirectoryProcessorLogger().error("Error creating directory {}: {}", folder.string(),
                                            error.message());
  }
}

void EventDirectoryProcessor::recoverInProgress() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(transferDirectory_ / kInProgress, error)) {
    if (!isRegularFile(entry) || dropIfReceived(entry.path())) continue;
    if (moveItem(entry.path(), transferDirectory_ / kErrored / entry.path().filename()))
      eventDirectoryProcessorLogger().notice("Moved {} left over by an earlier run to be retried",
                                             entry.path().filename().string());
  }
  if (error)
    eventDirectoryProcessorLogger().error(
        "Error listing {}: {}", (transferDirectory_ / kInProgress).string(), error.message());
}

bool EventDirectoryProcessor::dropIfReceived(const fs::path& eventFile) {
  const auto name = eventFile.filename();
  std::error_code error;
  if (!fs::exists(transferDirectory_ / kCompleted / name, error)) return false;
  fs::remove(eventFile, error);
  if (error) {
    eventDirectoryProcessorLogger().error(
        "{} was received before (it is in \"Completed\") but could not be dropped: {}",
        name.string(), error.message());
  } else {
    eventDirectoryProcessorLogger().notice(
        "{} was received before (it is in \"Completed\"); dropped, not posted again",
        name.string());
    ++tally_.dropped;
  }
  return true;
}

std::expected<void, std::string> EventDirectoryProcessor::process(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return std::unexpected(directory.string() + ": " + error.message());
  for (const auto& entry : entries) {
    const auto name = entry.path().filename();
    if (isRegularFile(entry) && entry.path().extension() == ".xml") {
      if (failedThisRun_.contains(name.string()) || dropIfReceived(entry.path())) continue;
      const auto destination = transferDirectory_ / kInProgress / name;
      if (!moveItem(entry.path(), destination)) {
        ++tally_.refused;
        continue;
      }
      auto uploader = EventFileUploader::make(
          destination, uploadSession_, *configuration_,
          [this](const fs::path& file, const std::optional<EventFileUploaderError>& failure) {
            finishUpload(file, failure);
          });
      if (!uploader) return std::unexpected(uploader.error().description());
      queue_.push_back(std::move(*uploader));
      if (queue_.size() >= kBatchSize) uploadQueued();
    } else if (name == ".sendevents" || name == ".DS_Store") {
      removeItem(entry.path());
    } else {
      ++tally_.refused;
    }
  }
  return {};
}

void EventDirectoryProcessor::whenFinished(const std::function<void()>& completion) {
  uploadQueued();
  completion();
}

void EventDirectoryProcessor::uploadQueued() {
  // Each token is asked for as its upload starts, on this thread: tokens of one second are
  // signed once (see BearerTokenCache), so a hand-over to a signing thread per file would only
  // add its wake-ups.
  for (const auto& uploader : queue_) uploader.main(connection_, tokens_());
  queue_.clear();
}

// The file moves on as soon as its own post has been answered, before the next post starts, so
// a process killed at any point leaves at most the one file in flight in "InProgress" (which
// the next run posts again) and never one whose answer it already had.
void EventDirectoryProcessor::finishUpload(const fs::path& eventFile,
                                           const std::optional<EventFileUploaderError>& error) {
  const auto name = eventFile.filename();
  if (error) {
    eventDirectoryProcessorLogger().error("Error uploading item {}: {}", name.string(),
                                          error->description());
    failedThisRun_.insert(name.string());
  }
  ++(error ? tally_.kept : tally_.sent);
  // A copy re-spooled under a name the server had received already must not stay behind, to be
  // posted once more at every run.
  if (!error && dropIfReceived(eventFile)) return;
  moveItem(eventFile, transferDirectory_ / (error ? kErrored : kCompleted) / name);
}

bool EventDirectoryProcessor::moveItem(const fs::path& from, const fs::path& to) {
  auto moved = platform::moveWithoutReplacing(from, to);
  if (moved) return true;
  eventDirectoryProcessorLogger().error(
      "Error moving item {} to {} directory: {}", from.filename().string(),
      to.parent_path().filename().string(), moved.error().message());
  return false;
}

void EventDirectoryProcessor::removeItem(const fs::path& item) {
  std::error_code error;
  fs::remove(item, error);
  if (error)
    eventDirectoryProcessorLogger().error("Error removing marker file \".sendevents\": {}",
                                          error.message());
}

}  // namespace zv
