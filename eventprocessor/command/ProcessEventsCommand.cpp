/*
 * Turns stored rows into one signed event per batch and reports files to the file inventory
 * daemon. run goes through the databases and calls runBatch on each, which reads the rows under a
 * new batch id, adds them to an InventoryEvent, spools it and then deletes the rows. On a failure
 * before the deletion the rows are released for a later run. File events take a separate way
 * through FileInventoryClient and do not wait for the spool. The methods work on database_, which
 * run sets, so one command must not run twice at the same time.
 */
#include "eventprocessor/command/ProcessEventsCommand.h"

#include "base/config/names/DataLoadingType.h"
#include "base/config/util/InternetDateTime.h"
#include "base/server/events/DataClass.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/XmlEvent.h"
#include "eventprocessor/EventProcessorLog.h"
#include "eventprocessor/command/FileDisplayName.h"

namespace zv::eventprocessor {
namespace {

std::string dateText(const MillisecondTime& time) { return internetDateTimeText(time); }

// The file hashes of a row by its id, from the batch's hash rows read at once; a failed read is
// logged once and leaves every row of the batch without hashes.
template <typename HashRecord>
auto batchHashes(std::expected<std::map<std::int64_t, std::vector<HashRecord>>, DatabaseError> read,
                 std::string_view table) {
  // An empty map takes the place of the failed read, so the lookup below needs no case for it and
  // the events still go out, without hashes.
  if (!read) {
    eventProcessorLogger(LogCategory::processEvents)
        .error("Unable to get {} for the batch, using empty lists: {}", table,
               read.error().description());
    read.emplace();
  }
  // The lookup owns the map, so it stays valid after the read result is gone. A row without hashes
  // gets an empty list.
  return [byRow = std::move(*read)](std::int64_t rowId) {
    const auto found = byRow.find(rowId);
    return found == byRow.end() ? std::vector<FileHash>{}
                                : EventDatabase::fileHashes(found->second);
  };
}

// Puts the text in a child element named after the column. This is used for paths, command lines
// and reasons, whose markup characters need no escaping in CDATA; ids and dates go into
// attributes.
void appendCDataColumn(ResourceDataClassRow& row, std::string_view column, std::string_view text) {
  row.element().appendElement(column).appendCData(text);
}

}  // namespace

std::expected<std::unique_ptr<ProcessEventsCommand>, ProcessEventsCommand::Error>
ProcessEventsCommand::make(AgentConfiguration& configuration,
                           std::shared_ptr<EventDatabaseAtPath> databases) {
  // The transport is made first, as it needs the certificate and key: without them no command
  // exists and no row is touched.
  auto transport = EventTransport::make(configuration);
  if (!transport) {
    const auto& failure = transport.error();
    switch (failure.code) {
      case EventTransport::Error::Code::missingAgentCertificate:
        return std::unexpected(Error{Error::Code::missingAgentCertificate, {}});
      case EventTransport::Error::Code::missingPrivateKey:
        return std::unexpected(Error{Error::Code::missingPrivateKey, {}});
      case EventTransport::Error::Code::couldNotMakeSigningCertificate:
        // The underlying text is kept for this case alone; the two missing items are told by their
        // code.
        return std::unexpected(
            Error{Error::Code::couldNotMakeSigningCertificate, failure.underlyingDescription});
    }
    return std::unexpected(
        Error{Error::Code::couldNotMakeSigningCertificate, failure.description()});
  }
  return std::unique_ptr<ProcessEventsCommand>(
      new ProcessEventsCommand(configuration, std::move(databases), std::move(*transport)));
}

ProcessEventsCommand::ProcessEventsCommand(AgentConfiguration& configuration,
                                           std::shared_ptr<EventDatabaseAtPath> databases,
                                           std::shared_ptr<const EventTransporter> transporter)
    : configuration_(configuration),
      databases_(std::move(databases)),
      transporter_(std::move(transporter)),
      fileInventory_(eventProcessorLogger(LogCategory::processEvents)),
      logger_(eventProcessorLogger(LogCategory::processEvents)) {}

bool ProcessEventsCommand::run() {
  bool made = false;
  for (auto& database : databases_->forRun()) {
    database_ = std::move(database);
    // runBatch stands on the left on purpose. With made first, the || would skip the remaining
    // databases after the first success.
    made = runBatch() || made;
    // Called after the batch whatever its outcome, while database_ still holds the database.
    databases_->ranOn(database_);
  }
  database_.reset();
  return made;
}

bool ProcessEventsCommand::runBatch() {
  // The id marks the rows this batch has taken, so overlapping runs over the same database keep
  // their rows apart. A failure clears the marks by the same id.
  const Uuid batch = Uuid::random();
  InventoryEvent event(configuration_.agentId());
  std::optional<ResourceDataClass> actionClass;
  std::optional<ResourceDataClass> justifyClass;

  auto files = database_->filesToReport();
  if (!files) return failed(batch, files.error().description(), false);
  // Files are reported outside the event and take no batch id, so a problem there does not stop
  // the actions and justifications.
  processFiles(*files);

  auto actions = database_->actionsToReport(batch);
  if (!actions) return failed(batch, actions.error().description(), false);
  // Both steps write into the same event, so a batch with actions and justifications still makes a
  // single spooled event.
  const bool acted = processActions(batch, *actions, event, actionClass);

  auto justifications = database_->justificationsToReport(batch);
  if (!justifications) return failed(batch, justifications.error().description(), acted);
  const bool justified = processJustifications(batch, *justifications, event, justifyClass);

  // Rows are deleted only once their event is safely in the spool.
  if ((acted || justified) && !spool(batch, event)) {
    (void)database_->clearEventsToReport(batch);
    return false;
  }
  // This also runs when neither step made a row and nothing was spooled. Taken rows without a file
  // path are thus removed instead of coming back on each run.
  if (auto deleted = database_->deleteEventsToReport(batch); !deleted)
    return failed(batch, deleted.error().description(), acted || justified);
  return acted || justified;
}

bool ProcessEventsCommand::spool(const Uuid& batch, const InventoryEvent& event) {
  // Checked before anything is sent, because the envelope cannot be built without the platform id.
  // The caller then releases the rows.
  const auto platformId = configuration_.platformId();
  if (!platformId) {
    logger_.error(
        "No platform id in the agent configuration; the events of batch {} wait for "
        "the next run.",
        batch.uuidString());
    return false;
  }
  // The batch id goes into the envelope as well, which ties the spooled event to the log lines
  // about its rows.
  const XmlEvent envelope(batch, event.agentId(), *platformId, DataLoadingType::qelDefaultId(),
                          Uuid::zero(), event.element());
  if (!transporter_->send(envelope)) {
    logger_.error("The event of batch {} could not be spooled; its rows wait for the next run.",
                  batch.uuidString());
    return false;
  }
  return true;
}

// Releases the batch and passes the given result through, so that a caller can log, clean up and
// return in one statement. An error while releasing is ignored.
bool ProcessEventsCommand::failed(const Uuid& batch, const std::string& description, bool result) {
  logger_.error("Error when processing events: {}", description);
  (void)database_->clearEventsToReport(batch);
  return result;
}

void ProcessEventsCommand::processFiles(const std::vector<File>& files) {
  std::vector<FileEvent> fileEvents;
  std::vector<Right> rightsSent;
  for (const auto& file : files) {
    // Unset and empty differ: unset means that the rights could not be read, empty that the file
    // has none. A file with unreadable rights is still reported.
    std::optional<std::vector<RightEvent>> rightEvents;
    if (auto rights = database_->rights(file)) {
      rightEvents.emplace();
      for (const auto& right : *rights)
        rightEvents->push_back({right.rightName, right.isNotGranted});
      // Only rights that were read and put into an event are gathered here, so the deletion below
      // leaves the others alone.
      rightsSent.insert(rightsSent.end(), rights->begin(), rights->end());
    }
    fileEvents.emplace_back(file.filePath, std::vector<FileHash>{}, std::move(rightEvents),
                            file.isBundle);
  }
  if (fileEvents.empty()) {
    logger_.info("No file events to process.");
    return;
  }
  // Rights that could not be sent stay for a later report.
  if (!ensureFileHashExistsInFileHashDatabase(fileEvents)) return;
  if (!database_->deleteRights(rightsSent))
    logger_.error("Error deleting rights for processed file events.");
}

ResourceInventory ProcessEventsCommand::fileResource(InventoryEvent& event,
                                                     const std::string& filePath,
                                                     const std::vector<FileHash>& hashes) const {
  return event.addResource(filePath, fileDisplayName(filePath), hashes, ResourceType::file());
}

bool ProcessEventsCommand::processActions(const Uuid& batch, const std::vector<Action>& actions,
                                          InventoryEvent& event,
                                          std::optional<ResourceDataClass>& dataClass) {
  // The hashes of the whole batch are read at once and then looked up by row, instead of one query
  // for each action.
  const auto hashesOf = batchHashes(database_->actionFileHashesOfBatch(batch), "ActionFileHashes");
  std::vector<FileEvent> fileEvents;
  for (const auto& action : actions)
    if (action.filePath)
      fileEvents.emplace_back(*action.filePath, hashesOf(action.actionId), std::nullopt, false);
  // The outcome is ignored: if the file events cannot be encoded, that is logged and the actions
  // are still recorded.
  ensureFileHashExistsInFileHashDatabase(fileEvents);

  bool made = false;
  for (const auto& action : actions) {
    // Fetched at the first action, so a batch without actions leaves the class unset.
    if (!dataClass)
      dataClass =
          event.thisResource().resourceData().dataClasses()[DataClass::applicationControlAction()];
    // The file reference is a required part of the row. An action without a path is skipped before
    // any row is added, and does not count as made.
    if (!action.filePath) {
      logger_.info("Failed to get event resource reference for file processing QEL events");
      continue;
    }
    const auto file = fileResource(event, *action.filePath, hashesOf(action.actionId));
    const auto user = event.addResolvedSidResource(action.userSid, ResourceType::localUser(), true,
                                                   eventProcessorDaemonLogger());
    auto row = dataClass->addRow();
    auto element = row.element();
    if (action.policyId) element.setAttribute("c1", action.policyId->uuidString());
    row.addResourceRef("c2", file.resourceRef());
    if (action.actionsAppliedUTC) element.setAttribute("c3", dateText(*action.actionsAppliedUTC));
    // A user that could not be resolved, or that has reference 0, leaves the column out; the
    // action is still reported.
    if (user && user->resourceRef() != 0) row.addResourceRef("c4", user->resourceRef());
    // An empty path or command line gets no element at all, unlike in processJustifications.
    if (!action.filePath->empty()) appendCDataColumn(row, "c5", *action.filePath);
    if (action.commandLine && !action.commandLine->empty())
      appendCDataColumn(row, "c8", *action.commandLine);
    made = true;
  }
  return made;
}

// Works like processActions but with its own column layout: the user is c3 and the time c4, the
// other way round from actions, and the reason, path and command line are c5, c6 and c9. The two
// layouts must not be merged.
bool ProcessEventsCommand::processJustifications(const Uuid& batch,
                                                 const std::vector<Justification>& justifications,
                                                 InventoryEvent& event,
                                                 std::optional<ResourceDataClass>& dataClass) {
  const auto hashesOf =
      batchHashes(database_->justificationFileHashesOfBatch(batch), "JustificationFileHashes");
  std::vector<FileEvent> fileEvents;
  for (const auto& justification : justifications)
    if (justification.filePath)
      fileEvents.emplace_back(*justification.filePath, hashesOf(justification.justificationId),
                              std::nullopt, false);
  ensureFileHashExistsInFileHashDatabase(fileEvents);

  bool made = false;
  for (const auto& justification : justifications) {
    if (!dataClass)
      dataClass =
          event.thisResource().resourceData().dataClasses()[DataClass::applicationJustifyAction()];
    if (!justification.filePath) {
      logger_.info("Failed to get event resource reference for file processing QEL justification");
      continue;
    }
    const auto file =
        fileResource(event, *justification.filePath, hashesOf(justification.justificationId));
    // No resource type is given here, whereas actions ask for a local user.
    const auto user = event.addResolvedSidResource(justification.userSid, std::nullopt, true,
                                                   eventProcessorDaemonLogger());
    auto row = dataClass->addRow();
    auto element = row.element();
    if (justification.policyId) element.setAttribute("c1", justification.policyId->uuidString());
    row.addResourceRef("c2", file.resourceRef());
    if (user && user->resourceRef() != 0) row.addResourceRef("c3", user->resourceRef());
    if (justification.actionsAppliedUTC)
      element.setAttribute("c4", dateText(*justification.actionsAppliedUTC));
    // Written whenever a value is present, even an empty one.
    if (justification.justification) appendCDataColumn(row, "c5", *justification.justification);
    appendCDataColumn(row, "c6", *justification.filePath);
    if (justification.commandLine) appendCDataColumn(row, "c9", *justification.commandLine);
    made = true;
  }
  return made;
}

// True means that the events were encoded and handed to the client, not that they arrived, since
// send reports nothing back. processFiles deletes the sent rights on the strength of this result.
bool ProcessEventsCommand::ensureFileHashExistsInFileHashDatabase(
    const std::vector<FileEvent>& fileEvents) const {
  auto payload = FileEvent::payload(fileEvents);
  if (!payload) {
    logger_.error("Error encoding file events: {}", payload.error());
    return false;
  }
  fileInventory_.send(std::move(*payload));
  return true;
}

}  // namespace zv::eventprocessor
