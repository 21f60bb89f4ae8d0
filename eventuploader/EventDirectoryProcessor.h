#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/HttpSession.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "eventuploader/EventFileUploader.h"

namespace zv {

// Drains the spool folders of one run: every event file found is moved into "InProgress",
// queued, and uploaded one at a time in the order found; each goes on to "Completed" or
// "Errored" as soon as its post has been answered, before the next post starts, so a kill
// leaves at most the file in flight to be posted again. A move never replaces a file that is
// already there. Files are taken in batches of kBatchSize, so a spool of any size
// costs the same memory; a file that failed in this run is not taken again from "Errored" before
// the next run. A file under a name already in "Completed" (an event spooled again after the
// server had it) is dropped wherever it is met, never posted again.
class EventDirectoryProcessor {
 public:
  static constexpr std::size_t kBatchSize = 128;
  // Makes the bearer token of one upload; nothing when it cannot be made.
  using BearerTokenSource = std::function<std::optional<std::string>()>;

  // Creates "InProgress", "Completed" and "Errored" under the transfer directory (failures are
  // logged). Uploads go through one session for the endpoint's host, trusting the server as
  // the configuration says, each with a fresh token from the configuration made as its upload
  // starts. `readyTokens`, when given, hands out tokens made beforehand instead.
  EventDirectoryProcessor(std::filesystem::path transferDirectory,
                          AgentConfiguration& configuration,
                          HttpSessionSettings sessionSettings = {},
                          BearerTokenSource readyTokens = {});
  // Queued uploads point back at their processor.
  EventDirectoryProcessor(const EventDirectoryProcessor&) = delete;
  EventDirectoryProcessor& operator=(const EventDirectoryProcessor&) = delete;

  // Moves every file left in "InProgress" by an earlier run that did not end to "Errored", so
  // this run retries it; a name already in "Errored" leaves the file where it is.
  void recoverInProgress();
  // Queues an upload for every event file of the folder and deletes the send-now marker; each
  // full batch is uploaded before more files are taken.
  std::expected<void, std::string> process(const std::filesystem::path& directory);
  // Runs the uploads still queued, one after the other, then the completion.
  void whenFinished(const std::function<void()>& completion);

  // What the run did with the spool's entries so far.
  struct Tally {
    std::size_t sent = 0;     // uploaded and moved to "Completed"
    std::size_t kept = 0;     // failed, kept in "Errored" for the next run
    std::size_t refused = 0;  // not taken: not an event file, or it could not be moved
    std::size_t dropped = 0;  // received before: its name was in "Completed"
  };
  const Tally& tally() const { return tally_; }

  const std::filesystem::path& transferDirectory() const { return transferDirectory_; }
  static bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to);
  static void removeItem(const std::filesystem::path& item);

 private:
  // Posts the queued files in order.
  void uploadQueued();
  void finishUpload(const std::filesystem::path& eventFile,
                    const std::optional<EventFileUploaderError>& error);
  // A file whose name is in "Completed" was received already: it is removed with a line and
  // never posted again. Whether it was such a file.
  bool dropIfReceived(const std::filesystem::path& eventFile);

  std::filesystem::path transferDirectory_;
  AgentConfiguration* configuration_;
  std::shared_ptr<const HttpSession> uploadSession_;
  BearerTokenSource tokens_;
  std::vector<EventFileUploader> queue_;
  std::unordered_set<std::string> failedThisRun_;
  HttpSession::Connection connection_;
  Tally tally_;
};

}  // namespace zv
