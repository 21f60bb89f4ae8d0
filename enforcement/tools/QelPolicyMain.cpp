// qelpolicy: what the enforcement family makes of the agent's configuration and client items.
//
//   qelpolicy show [--watch] [--config <logical path>] [--verbose]
//   qelpolicy evaluate <path> | --pid N [--parent-pid N] [--uid N] [-- args]
//
// "show" loads the agent configuration file of the system root (ZV_ROOT or "/") and the client
// item database it names, as the enforcement service does, and prints the policy set; with
// "--watch" it keeps watching the file and prints the set again after every reload, until it
// is interrupted. "evaluate" loads the same set and evaluates one process against it: a launch
// of the executable at the path (by the user given, else the caller, with this program's parent
// as its parent), or a running process; actions are applied by recording stand-ins only.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <mutex>

#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "enforcement/tools/EvaluationCommand.h"
#include "enforcement/tools/PolicySetLoad.h"
#include "enforcement/tools/PolicySetReport.h"
#include "platform/log/LogSystem.h"
#include "platform/process/Cli11CommandLine.h"
#include "platform/root/SystemRoot.h"

namespace {

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

bool showOnce(qel::QELConfigurator& configurator) {
  if (const auto failure = qel::loadPolicySet(configurator)) {
    std::fprintf(stderr, "qelpolicy: %s\n", failure->c_str());
    return false;
  }
  print(qel::policySetReport(*configurator.currentConfig().snapshot()));
  return true;
}

// Blocked before the log or the configuration start a thread: every thread then leaves these
// signals to the main thread's wait, where a thread started earlier could take one and end the
// program by the signal's default action.
sigset_t blockedStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

int watch(qel::QELConfigurator& configurator, const sigset_t& stopSignals) {
  std::mutex mutex;
  bool loaded = false;
  qel::QELFileWatcher watcher(
      platform::SystemRoot::resolve(configurator.configFilePath()).string(),
      [&](std::uint32_t flags) {
        std::lock_guard lock(mutex);
        // The call that follows a re-opened watch says nothing new once the change was read.
        if (flags == 0 && loaded) return;
        print(fmt::format("--- {} (events 0x{:x})\n", loaded ? "Reloaded" : "Loaded", flags));
        loaded = showOnce(configurator);
      });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Shows the policy set the enforcement family loads from the agent configuration of the "
      "system root (ZV_ROOT, else \"/\"), or evaluates one process against it.",
      "qelpolicy");
  app.require_subcommand(1);
  auto* show = app.add_subcommand("show", "Print the loaded policy set");
  bool watchFile = false;
  bool verbose = false;
  std::string configPath(qel::QELDefaultAgentConfigurationPath);
  show->add_flag("--watch", watchFile, "Print the set again after every change of the file");
  show->add_option("--config", configPath, "Logical path of the agent configuration file");
  show->add_flag("--verbose", verbose, "Copy the log to standard error");
  auto* evaluate = app.add_subcommand("evaluate", "Evaluate one process against the policy set");
  qel::EvaluationRequest request;
  std::optional<std::string> path;
  evaluate->add_option("path", path, "The executable of a launch to evaluate");
  evaluate->add_option("--pid", request.pid, "A running process to evaluate");
  evaluate->add_option("--parent-pid", request.parentPid, "The process's parent");
  evaluate->add_option("--uid", request.uid, "The user the process runs for");
  evaluate->add_option("--config", configPath, "Logical path of the agent configuration file");
  evaluate->add_flag("--verbose", verbose, "Copy the log to standard error");
  evaluate->add_option("args", request.arguments, "Arguments of the launch (after --)");
  if (const auto status = platform::parseCommandLine(app, argc, argv)) return *status;
  if (evaluate->parsed() && !path && !request.pid) {
    std::fprintf(stderr, "qelpolicy: evaluate needs a path or --pid\n%s", evaluate->help().c_str());
    return platform::ProgramCommandLine::kUsageError;
  }
  request.path = path;
  const auto stopSignals = watchFile ? blockedStopSignals() : sigset_t{};

  platform::LogSystem::setUpProgram(
      {.programName = "qelpolicy", .perUser = ::geteuid() != 0, .foreground = verbose});
  qel::QELConfigurator configurator(configPath, qel::QELCurrentConfig::sharedConfig());
  if (evaluate->parsed()) return qel::runEvaluation(configurator, request);
  if (watchFile) return watch(configurator, stopSignals);
  return showOnce(configurator) ? 0 : 1;
}
