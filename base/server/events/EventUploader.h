#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/server/events/SignedEventTransporter.h"
#include "platform/log/Logger.h"

namespace zv {

class AgentConfiguration;

// Writes signed events into the spool folder "Ready" under the agent directory's "Transfer",
// one file per event named by its id with ".evt.xml". A file arrives complete, in one rename
// from a staging folder on the same file system, and never replaces another. No link below the
// agent directory is followed (EventSpoolFolders::openFolder): an event that cannot be written
// where it belongs is not written, and its sender logs why.
class EventUploader : public SignedEventTransporter {
 public:
  static constexpr std::string_view kFileSuffix = ".evt.xml";

  explicit EventUploader(const AgentConfiguration& configuration);

  // The logical path of "Ready".
  const std::filesystem::path& eventsFolder() const { return eventsFolder_; }
  // A folder on the spool's file system, root's only, for the scratch files large events are
  // built from; made when missing.
  std::expected<std::filesystem::path, std::string> scratchFolder() const;
  // Whether a file of the event is in any folder of the spool: waiting, being posted, received
  // by the server, or waiting to be posted again.
  bool holdsEvent(const Uuid& id) const;

  bool sendEvent(const Uuid& id, const std::string& signedXML) const override;
  bool sendEventWrittenBy(const Uuid& id, const std::function<bool(int fd)>& write) const override;

 private:
  // Writes the event's file through `write` in the staging folder and moves it into "Ready";
  // `write` says why it failed, if it did.
  std::expected<void, std::string> spool(
      const std::string& name,
      const std::function<std::expected<void, std::string>(int fd)>& write) const;
  // The real path of the agent directory.
  std::filesystem::path agentDirectory() const;

  std::filesystem::path eventsFolder_;
  platform::Logger logger_;
};

}  // namespace zv
