// Trelvan: the agent's application for the person at the computer, or, with one of its two
// request flags, the tool that starts or stops the enforcement service.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/delegate/SystemExtensionRequestMode.h"
#include "app/delegate/linux/ServiceManagerExtensionRequests.h"
#include "app/delegate/qt/TrelvanApplication.h"
#include "base/config/settings/TimingSettings.h"
#include "platform/log/Logger.h"

namespace {

constexpr const char* kUsage =
    "Usage: Trelvan [--load-system-extension | --unload-system-extension] [Qt options]\n"
    "       [installer package]\n"
    "\n"
    "Without a flag, runs the agent's application for the user at the console: its message\n"
    "windows, approvals, notifications and status item. It is started at login. A package\n"
    "named is evaluated by the enforcement service and then opened with the Installer. Qt's\n"
    "options count only where Trelvan does not run set-group-id, as it is installed.\n"
    "\n"
    "  --load-system-extension    enable and start the enforcement service qeld, and exit\n"
    "                             with 0 when done, the service manager's code when it\n"
    "                             failed, or 1 when neither happened in time\n"
    "  --unload-system-extension  stop and disable qeld, with the same exit statuses\n"
    "  --help                     show this text\n"
    "  --version                  show the version\n";

}  // namespace

int main(int argc, char** argv) {
  // Both flags are looked for before the log or Qt is set up, so they work without an account, a
  // display or a service. Among them the first on the command line wins, and either wins over a
  // request flag: "--load-system-extension --help" prints the text and starts nothing.
  const std::vector<std::string> arguments(argv, argv + argc);
  for (const auto& argument : arguments) {
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("Trelvan %s\n", ZV_PROJECT_VERSION);
      return 0;
    }
  }
  // A request runs without a QApplication or the service graph: only the log is set up. Without an
  // action the process goes on as the application.
  if (const auto action = trelvan::requestedSystemExtensionAction(arguments)) {
    trelvan::setUpTrelvanLog();
    const platform::Logger log("com.velmora.qel", "appdelegate");
    trelvan::ServiceManagerExtensionRequests requests(
        platform::Launchctl::forThisMachine(std::chrono::seconds(30), log));
    // The setting is in seconds and the request takes milliseconds, so 60 s becomes 60000 ms.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        zv::TimingSettings::seconds("systemExtensionRequestTimeout", std::chrono::seconds(60)));
    const int status = trelvan::runSystemExtensionRequest(requests, *action, limit);
    // The request's thread may still wait on the service manager.
    std::fflush(stdout);
    // _exit flushes no stdio buffer, hence the two calls by hand. It also runs no destructors,
    // neither of statics nor of requests, so nothing is taken away from under that thread.
    std::fflush(stderr);
    ::_exit(status);
  }
  // Passes argc and argv unchanged, since the application copies them for a later restart.
  return trelvan::runTrelvanApplication(argc, argv);
}
