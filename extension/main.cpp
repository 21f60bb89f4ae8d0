// qeld: the enforcement service. It decides every launch on the watched file systems, and serves
// the control service to the enforcement family.
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/config/names/AppInfo.h"
#include "base/config/settings/TimingSettings.h"
#include "enforcement/policy/log/LogMessage.h"
#include "extension/app/QELApplication.h"
#include "extension/app/QeldEventSource.h"
#include "platform/codesign/CodeObject.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"
#include "platform/system/linux/ServiceManagerNotifier.h"

namespace {

// The log function reads "--debug", "--trace" and "--nosyslog" from the process's arguments.
const platform::ProgramUsage kUsage{
    .program = "qeld",
    .synopsis = "[-v] [--debug] [--trace] [--nosyslog]",
    .description =
        "The agent's enforcement service: decides every launch on the watched file systems and "
        "serves the control service. The service manager starts it (qeld.service). It watches "
        "what \"/etc/velmora/event-source.json\" names, or every local file system.",
    .options = {{"-v", "print the bundle version and exit"},
                {"--debug", "log the enforcement family's debug lines"},
                {"--trace", "log its trace lines too (with --debug, debug lines only)"},
                {"--nosyslog",
                 "write the enforcement family's lines bare to standard output and "
                 "standard error instead of the log"}}};

// Ends the process without running the destructors of objects that threads still use.
[[noreturn]] void endProcess(int status) {
  platform::ServiceManagerNotifier::stopping();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // It decides launches for every user: nobody traces it or reads its memory. SIGCHLD keeps its
  // default, so the commands it runs are collected by whoever waits for them.
  platform::protectAgentProcess();
  const auto arguments = platform::ProgramCommandLine::flags(argc, argv, kUsage);
  const zv::AppInfo info;
  if (std::find(arguments.begin(), arguments.end(), "-v") != arguments.end()) {
    std::printf("%s\n", info.build().c_str());
    return 0;
  }
  platform::LogSystem::setUpProgram(
      {.programName = "qeld", .foreground = ::isatty(STDERR_FILENO) == 1, .daemon = true});
  qel::logMessage(qel::kLogInfo, stdout, "Started, version {}", info.build());

  asio::io_context mainLoop;
  auto work = asio::make_work_guard(mainLoop);
  const auto configuredSource = qel::QeldEventSource::fromSettings();
  if (!configuredSource) {
    qel::logMessage(qel::kLogError, stderr, "{}", configuredSource.error());
    std::fputs("qeld: start failed\n", stderr);
    // A status of its own, which its unit does not restart on (RestartPreventExitStatus): the
    // file stays unusable until an administrator mends it, and restarting would only spin.
    return EX_CONFIG;
  }
  const auto& source = *configuredSource;
  const auto aliveInterval = platform::ServiceManagerNotifier::aliveInterval();
  qel::QELApplication::Dependencies dependencies;
  dependencies.clientFactory = source.factory(
      aliveInterval ? std::chrono::duration_cast<std::chrono::milliseconds>(*aliveInterval)
                    : std::chrono::milliseconds(0),
      [] { platform::ServiceManagerNotifier::alive(); });
  dependencies.exitProcess = endProcess;
  dependencies.consoleUser = source.consoleUserSource();
  // How long it waits before giving up on an event source that refuses it as not permitted, and
  // before trying again one that failed otherwise.
  auto& providerOptions = dependencies.eventProviderOptions;
  providerOptions.launchesPerUser = source.launchesPerUser;
  providerOptions.notPermittedPause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      zv::TimingSettings::seconds("eventSourceNotPermittedPause", std::chrono::seconds(30)));
  providerOptions.retryPause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      zv::TimingSettings::seconds("eventSourceRetryPause", std::chrono::seconds(60)));
  providerOptions.stopDecisionLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      zv::TimingSettings::seconds("launchStopDecisionLimit", std::chrono::seconds(5)));
  // The Installer's package opens are decided by a second client of the same source.
  if (!source.scripted)
    providerOptions.installerOpenClientFactory = source.factory(std::chrono::milliseconds(0), {});
  auto application = qel::QELApplication::create(mainLoop, std::move(dependencies));
  if (!application) {
    qel::logMessage(qel::kLogError, stderr, "Shutting down, failed to initialize QELApplication.");
    // Its status stays 0, as it always was for a start that fails.
    std::fputs("qeld: start failed\n", stderr);
    return 0;
  }
  application->start();
  platform::ServiceManagerNotifier::ready();
  platform::LogSystem::startCompleted();
  application->watchConsoleUserAndStartWatchdog();

  asio::signal_set stopSignals(mainLoop, SIGTERM, SIGINT);
  stopSignals.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    qel::logMessage(qel::kLogInfo, stdout, "Stopping on request.");
    application->exitProcess(0);
  });
  if (source.scripted)
    std::thread([&] {
      source.runScript(*application->eventProvider(), std::chrono::seconds(10));
    }).detach();
  mainLoop.run();
  return 0;
}
