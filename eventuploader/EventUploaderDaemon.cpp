#include "eventuploader/EventUploaderDaemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eventuploader/EventDirectoryProcessor.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

const platform::Logger& runLogger() {
  static const platform::Logger instance{"com.velmora.zv.eventuploader", "eventuploader"};
  return instance;
}

// Held for the whole run; the kernel drops it when the process ends, however it ends.
class SpoolLock {
 public:
  explicit SpoolLock(const fs::path& file)
      : descriptor_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
  ~SpoolLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

  // Waits for an uploader that is still running to end.
  bool acquire() {
    if (descriptor_ < 0) return false;
    while (::flock(descriptor_, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }

 private:
  int descriptor_;
};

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

  const fs::path transfer =
      platform::SystemRoot::resolve(configuration.agentDirectory()) / "Transfer";
  SpoolLock lock(transfer / ".zveventuploaderd.lock");
  if (!lock.acquire()) {
    runLogger().error("Event uploader error processing events: {}",
                      (transfer / ".zveventuploaderd.lock").string() + ": " + std::strerror(errno));
    return 1;
  }

  EventDirectoryProcessor processor(transfer, configuration, sessionSettings);
  processor.recoverInProgress();
  for (const char* folder : {"Ready", "Errored"}) {
    if (auto processed = processor.process(transfer / folder); !processed) {
      runLogger().error("Event uploader error processing events: {}", processed.error());
      return 1;
    }
  }
  processor.whenFinished([] { runLogger().info("Event uploader finishing"); });
  return 0;
}

}  // namespace zv
