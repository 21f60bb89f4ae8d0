#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/ResourceDataClass.h"
#include "base/server/records/FileEvent.h"
#include "eventprocessor/command/FileInventoryClient.h"
#include "eventprocessor/command/ProcessEventsCommandError.h"
#include "eventprocessor/database/EventDatabase.h"
#include "eventprocessor/database/EventDatabaseAtPath.h"
#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// One processing run, made for one call and used once. It takes every action and justification
// row no run has taken (stamped with a fresh batch id), turns the rows with a file path into the
// rows of two data classes of one inventory event, signs the event and writes it into the spool,
// and only once the event file is there deletes the batch; when any step fails, or the event
// cannot be addressed (no platform id) or spooled, the batch is released for the next run. On
// the way every file met (the known files with their rights, the files of the rows with their
// hashes) goes to the file inventory daemon as JSON file events, and the rights sent are
// deleted. The event's id is the batch id, so a batch reported twice (a crash after spooling)
// carries one id. A run reads every file the database at the path has let go and that may still
// hold rows before the one at the path, one batch and one event each.
class ProcessEventsCommand {
 public:
  using Error = ProcessEventsCommandError;

  // Needs the agent certificate and its private key, which the signer uses.
  static std::expected<std::unique_ptr<ProcessEventsCommand>, Error> make(
      AgentConfiguration& configuration, std::shared_ptr<EventDatabaseAtPath> databases);

  // True when at least one row became a row of a spooled event.
  bool run();

  // Encodes the events and sends them; false (logged) when they cannot be encoded.
  bool ensureFileHashExistsInFileHashDatabase(const std::vector<FileEvent>& fileEvents) const;

 private:
  ProcessEventsCommand(AgentConfiguration& configuration,
                       std::shared_ptr<EventDatabaseAtPath> databases,
                       std::shared_ptr<const EventTransporter> transporter);

  // One batch from `database_`.
  bool runBatch();

  void processFiles(const std::vector<File>& files);
  bool processActions(const Uuid& batch, const std::vector<Action>& actions, InventoryEvent& event,
                      std::optional<ResourceDataClass>& dataClass);
  bool processJustifications(const Uuid& batch, const std::vector<Justification>& justifications,
                             InventoryEvent& event, std::optional<ResourceDataClass>& dataClass);
  ResourceInventory fileResource(InventoryEvent& event, const std::string& filePath,
                                 const std::vector<FileHash>& hashes) const;
  bool spool(const Uuid& batch, const InventoryEvent& event);
  bool failed(const Uuid& batch, const std::string& description, bool result);

  AgentConfiguration& configuration_;
  std::shared_ptr<EventDatabaseAtPath> databases_;
  // The file of the batch under way.
  std::shared_ptr<EventDatabase> database_;
  std::shared_ptr<const EventTransporter> transporter_;
  FileInventoryClient fileInventory_;
  platform::Logger logger_;
};

}  // namespace zv::eventprocessor
