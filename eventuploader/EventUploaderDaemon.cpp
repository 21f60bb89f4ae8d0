/*
 * Runs one upload pass and turns it into an exit status. The endpoint, link and lock checks come
 * first, and a failure in one of them ends the run with 1 before the processor exists. After that
 * the processor recovers leftovers and works through the two source folders. A single file that
 * fails to upload does not change the status; it shows up in the closing tally.
 */
#include "eventuploader/EventUploaderDaemon.h"

#include "base/server/events/EventSpoolFolders.h"
#include "eventuploader/EventDirectoryProcessor.h"
#include "platform/files/FileLock.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

const platform::Logger& runLogger() {
  static const platform::Logger instance{"com.velmora.zv.eventuploader", "eventuploader"};
  return instance;
}

}  // namespace

int EventUploaderDaemon::run(AgentConfiguration& configuration,
                             const HttpSessionSettings& sessionSettings) {
  runLogger().info("Event uploader starting");
  configuration.completeSetup();
  if (!configuration.agentEndpoint()) {
    platform::Logger{"com.velmora.zv.eventuploader", "eventuploaderd"}.error(
        "Event uploader has no valid endpoint; exiting");
    return 1;
  }

  const auto agentDirectory = platform::SystemRoot::resolve(configuration.agentDirectory());
  const fs::path transfer = agentDirectory / EventSpoolFolders::transfer;
  // Through a link the run would post, and move, files of a folder that is not the agent's.
  if (const auto link = EventSpoolFolders::firstLink(agentDirectory)) {
    runLogger().error(
        "Event uploader error processing events: The spool folder {} is a link; it is not "
        "followed",
        link->string());
    return 1;
  }
  // Held for the whole run: an uploader still running is waited for.
  const auto lockFile = transfer / ".zveventuploaderd.lock";
  const auto lock = platform::FileLock::take(lockFile, platform::FileLock::Wait::yes);
  if (!lock) {
    runLogger().error("Event uploader error processing events: {}",
                      lockFile.string() + ": " + lock.error().message());
    return 1;
  }

  // Declared after the lock, so it is destroyed first and the lock outlasts it.
  EventDirectoryProcessor processor(transfer, configuration, sessionSettings);
  // Needs the lock: without it, files that another uploader is posting right now would look like
  // leftovers.
  processor.recoverInProgress();
  // "Ready" goes first. Recovered files were put into "Errored", so the second round of this same
  // run uploads them.
  for (const auto folder : {EventSpoolFolders::ready, EventSpoolFolders::errored}) {
    // An error here concerns the folder as a whole; it ends the run without the summary line.
    if (auto processed = processor.process(transfer / folder); !processed) {
      runLogger().error("Event uploader error processing events: {}", processed.error());
      return 1;
    }
  }
  // The tally is read inside the callback, when the uploads have ended. The processor is captured
  // by reference and must still exist then.
  processor.whenFinished([&processor] {
    const auto& tally = processor.tally();
    runLogger().info(
        "Event uploader sent {} event files; {} failed and stay in \"Errored\" for the next run; "
        "{} entries of the spool were not taken (not event files, or they could not be moved); "
        "{} had been received before and were dropped",
        tally.sent, tally.kept, tally.refused, tally.dropped);
    runLogger().info("Event uploader finishing");
  });
  return 0;
}

}  // namespace zv
