#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/HttpSession.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "eventuploader/EventFileUploader.h"

namespace zv {

// Drains the spool folders of one run: every event file found is moved into "InProgress",
// queued, and uploaded one at a time in the order found; each then goes on to "Completed" or
// "Errored". A move never replaces a file that is already there.
class EventDirectoryProcessor {
 public:
  // Creates "InProgress", "Completed" and "Errored" under the transfer directory (failures are
  // logged). Uploads go through one session for the endpoint's host, trusting the server as
  // the configuration says.
  EventDirectoryProcessor(std::filesystem::path transferDirectory,
                          AgentConfiguration& configuration,
                          HttpSessionSettings sessionSettings = {});
  // Queued uploads point back at their processor.
  EventDirectoryProcessor(const EventDirectoryProcessor&) = delete;
  EventDirectoryProcessor& operator=(const EventDirectoryProcessor&) = delete;

  // Moves every file left in "InProgress" by an earlier run that did not end to "Errored", so
  // this run retries it; a name already in "Errored" leaves the file where it is.
  void recoverInProgress() const;
  // Queues an upload for every event file of the folder and deletes the send-now marker.
  std::expected<void, std::string> process(const std::filesystem::path& directory);
  // Runs the queued uploads, one after the other, then the completion.
  void whenFinished(const std::function<void()>& completion);

  const std::filesystem::path& transferDirectory() const { return transferDirectory_; }
  static bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to);
  static void removeItem(const std::filesystem::path& item);

 private:
  void finishUpload(const std::filesystem::path& eventFile,
                    const std::optional<EventFileUploaderError>& error) const;

  std::filesystem::path transferDirectory_;
  AgentConfiguration* configuration_;
  std::shared_ptr<const HttpSession> uploadSession_;
  std::vector<EventFileUploader> queue_;
  HttpSession::Connection connection_;
};

}  // namespace zv
