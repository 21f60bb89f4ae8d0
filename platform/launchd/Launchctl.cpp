/*
 * Picks the backend that carries out job and daemon requests on this machine, and gives the daemon
 * actions their words. The recording backend is considered first, then systemd, then the one that
 * loads nothing. The order matters: a temporary root on a machine run by systemd would otherwise
 * get the systemd backend.
 */
#include "platform/launchd/Launchctl.h"

#include <systemd/sd-daemon.h>

#include "platform/files/SettingsFile.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "platform/launchd/linux/SystemdLaunchctl.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

constexpr std::string_view kRecording = "recording";

// Whether the settings file asks for the recording backend; a file that says something else is
// named in one error line, and one under the real root is never followed.
bool recordingAskedFor(const Logger& logger) {
  const auto file = SystemRoot::resolve(Launchctl::kSettingsFile);
  const auto settings = SettingsFile::read(file);
  // No file is the normal case and is not logged.
  if (settings.absent()) return false;
  // Without an object the iterator is a mere placeholder; the test below checks the object first
  // and so never compares it.
  const auto chosen = settings.object ? settings.object->find("serviceManager")
                                      : nlohmann::json::const_iterator();
  if (!settings.object || chosen == settings.object->end() || !chosen->is_string() ||
      chosen->get<std::string>() != kRecording) {
    logger.error("Ignoring {}: it is not a root-owned file naming {{\"serviceManager\": \"{}\"}}.",
                 file.string(), kRecording);
    return false;
  }
  // Tested last, so a well-formed file under the real root gets an error of its own.
  if (!SystemRoot::isRelocated()) {
    logger.error("Ignoring {}: the recording service manager serves temporary roots only.",
                 file.string());
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Launchctl> Launchctl::forThisMachine(std::chrono::milliseconds timeout,
                                                     const Logger& logger) {
  if (recordingAskedFor(logger)) return std::make_shared<RecordingLaunchctl>(timeout);
  // sd_booted answers a negative number on failure, which counts here as no systemd.
  if (sd_booted() > 0) return std::make_shared<SystemdLaunchctl>(timeout);
  return std::make_shared<NoServiceManagerLaunchctl>();
}

std::string_view Launchctl::verb(DaemonControl action) {
  switch (action) {
    case DaemonControl::start:
      return "start";
    case DaemonControl::stop:
      return "stop";
    case DaemonControl::restart:
      break;
  }
  return "restart";
}

}  // namespace platform
