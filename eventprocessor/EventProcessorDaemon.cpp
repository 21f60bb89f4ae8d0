/*
 * Starts the event processing service in a fixed order and ends the process when a needed step
 * fails. main opens the database, releases rows left stamped by an earlier run, and only then
 * starts the listener whose calls go to EventProcessorXPCInterface. The daemon and that interface
 * share the one database object.
 */
#include "eventprocessor/EventProcessorDaemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "eventprocessor/EventProcessorLog.h"
#include "eventprocessor/EventProcessorXPCInterface.h"
#include "platform/log/LogSystem.h"
#include "platform/process/TerminationSignals.h"
#include "platform/root/SystemRoot.h"

namespace zv::eventprocessor {

EventProcessorDaemon::EventProcessorDaemon(AgentConfiguration& configuration,
                                           std::shared_ptr<EventDatabaseAtPath> database)
    : Daemon(std::make_unique<XPCService>(
          MachServiceName::eventProcessor(),
          std::static_pointer_cast<EventProcessorXPCProtocol>(
              std::make_shared<EventProcessorXPCInterface>(configuration, std::move(database))),
          defaultRequirement())) {}

// The caller gets an open database or does not get control back, so main needs no check of its
// own.
std::shared_ptr<EventDatabaseAtPath> EventProcessorDaemon::makeDatabase(
    const std::filesystem::path& file) {
  auto database = EventDatabaseAtPath::open(file);
  if (!database) {
    const auto& logger = eventProcessorDaemonLogger();
    logger.error("The event database could not be opened: {}", database.error().description());
    logger.fault("Cannot proceed without an event database; exiting");
    // Status 0, so that the service manager starts it again later, once the enforcement
    // service has made the database's folder.
    std::fputs("zveventprocessord: start failed\n", stderr);
    // std::_Exit neither flushes stdio buffers nor runs destructors, so the output is flushed by
    // hand first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return std::move(*database);
}

void EventProcessorDaemon::main() {
  platform::catchTerminationSignals();
  auto& configuration = AgentConfiguration::shared();
  configuration.completeSetup();
  const auto& logger = eventProcessorDaemonLogger();
  logger.info("Service socket: {}/{}", platform::SystemRoot::kSocketFolder,
              Constants::ZVEventProcessor::machServiceName);
  // A failed release further down is logged and does not stop the start.
  auto database = makeDatabase(platform::SystemRoot::resolve(Constants::File::eventsDatabase));
  // Only this daemon stamps rows, and no run is under way before the listener opens.
  if (auto released = database->current()->releaseAllEventsToReport(); !released)
    logger.error("Rows left stamped by an earlier run could not be released: {}",
                 released.error().description());
  else if (*released > 0)
    logger.info("{} rows left stamped by an earlier run go to the next batch.", *released);

  // Allocated once and not deleted here, so no destructor of the daemon runs at exit. The static
  // pointer keeps it reachable for as long as the process lives.
  static EventProcessorDaemon* daemon = new EventProcessorDaemon(configuration, database);
  if (auto started = daemon->start(); !started) {
    logger.fault("The service could not start: {}", started.error().description);
    std::fputs("zveventprocessord: start failed\n", stderr);
    std::fflush(nullptr);
    // Status 1 marks a failed start of the listener, unlike the status 0 that makeDatabase uses
    // for a database that cannot be opened.
    std::_Exit(1);
  }
  // Reported only after the listener has started, since the failure branch above does not return.
  platform::LogSystem::startCompleted();
  daemon->serveUntilStopped();
}

}  // namespace zv::eventprocessor
