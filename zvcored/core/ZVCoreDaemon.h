#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "zvcored/core/CoreDaemon.h"

namespace zv {

class AgentConfiguration;

// The core daemon's spine: takes the lock that keeps it the only one on the system, makes sure
// of its identity and certificate, brings its configuration up to date, starts its managers in
// a fixed order and only then opens its two services. Its main thread runs the main loop for the
// life of the process. SIGTERM stops it in order: nothing new starts, and it ends once each manager
// has finished the step under way (a registration reply is applied whole, shared secret included)
// or after a time limit.
class ZVCoreDaemon {
 public:
  static const platform::Logger& logger();
  // The process's one core daemon, created on first use (the last step of start-up).
  static CoreDaemon& core();

  [[noreturn]] static void main();

  // The modification time of a file at a logical path; nothing when it cannot be read.
  static std::optional<std::chrono::system_clock::time_point> fileModificationDate(
      const std::string& path);

  struct BootstrapError {
    std::string description;
    // The certificate's files or the key store could not be read, so whether the certificate
    // is there is unknown: nothing was removed or made.
    bool unreadable = false;
  };

  // The certificate bootstrap: present files get their permissions; a missing or half-made
  // certificate is removed and made again.
  static std::expected<void, BootstrapError> bootstrapCertificate(
      const std::filesystem::path& certificatesDirectory, const std::string& agentId);

 private:
  // Ends the process when another core daemon holds the lock.
  static void takeSingleInstanceLock();
  static void startUp();
  // SIGTERM and SIGINT: no new work starts, the work under way finishes, then the process ends.
  static void stopInOrder(int signal);
  // What programs that may not read the machine's own UUID need of it, for them to read.
  static void recordMachineIdentity(const Uuid& platformUUID);
  // Temporary files of saves that a killed writer left in the folders the daemon saves into.
  static void removeAbandonedSaves(const AgentConfiguration& configuration);
  static void updateConfigurationFiles();
  [[noreturn]] static void fatalError(const std::string& message);
  // "zvcored: start failed" on standard error, then exit status 1.
  [[noreturn]] static void endFailedStart();
  // Start-up stops with a failure status, so the service manager starts the daemon again.
  [[noreturn]] static void stopUnreadable(const std::string& message);
};

}  // namespace zv
