#include "app/delegate/qt/TrelvanApplication.h"

#include <unistd.h>

#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/delegate/ProgramReplacementWatch.h"
#include "app/delegate/qt/TrelvanServices.h"
#include "platform/log/LogSystem.h"
#include "platform/process/InheritedDescriptors.h"
#include "platform/root/SystemRoot.h"
#include "platform/ui/linux/DesktopServices.h"
#include "platform/ui/linux/QtMainThread.h"
#include "platform/ui/linux/QtStartup.h"

extern char** environ;

namespace trelvan {
namespace {

// Where the package installs this program: the only file a restart runs, never one that the
// command line, the environment or the process's own link names.
std::filesystem::path installedProgram() {
  return platform::SystemRoot::resolve(platform::SystemRoot::kInstallFolder) / "Trelvan";
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs the installed program in this process, with the command line and the environment this
// one started with, and no descriptor but the standard three. Set-group-id as installed, the
// new program is a secure execution again, whose loader and toolkit take nothing the user
// chose. The group this program was given is given up first, as for every program it starts:
// the new one has it only from its own file's set-group-id bit, never from this process.
// Returns only when the program could not be run.
void runInstalledProgram(const std::vector<std::string>& arguments,
                         std::vector<std::string> environment, const platform::Logger& log) {
  const auto program = installedProgram();
  std::vector<std::string> commandLine{program.string()};
  if (!arguments.empty())
    commandLine.insert(commandLine.end(), arguments.begin() + 1, arguments.end());
  auto argv = pointersTo(commandLine);
  auto envp = pointersTo(environment);
  platform::closeInheritedDescriptorsOnExec({});
  const gid_t real = ::getgid();
  // The C library's call, which changes the group of every thread the process still has.
  if (::setresgid(real, real, real) == 0) ::execve(program.c_str(), argv.data(), envp.data());
  log.error("Trelvan could not start its new program {}: {}", program.string(),
            std::strerror(errno));
}

}  // namespace

void setUpTrelvanLog() {
  // An account without a home (a system account) has no log file: its lines go to standard
  // error, as they do when a person runs it from a terminal.
  const auto account = platform::UserFolders::currentAccount();
  std::error_code error;
  const bool homeless = !account || !std::filesystem::is_directory(account->home, error);
  platform::LogSystem::setUpProgram({.programName = "Trelvan",
                                     .perUser = true,
                                     .foreground = ::isatty(STDERR_FILENO) == 1 || homeless});
}

int runTrelvanApplication(int argc, char** argv) {
  // As the process started, before the toolkit's start-up clears what it must not see: a
  // restart on a new program starts as this one did.
  const std::vector<std::string> arguments(argv, argv + argc);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable)
    environment.emplace_back(*variable);
  const auto account = platform::UserFolders::currentAccount();
  setUpTrelvanLog();
  const platform::Logger log("com.velmora.qel", "appdelegate");
  if (!account) {
    log.error("Trelvan cannot start: {}", account.error());
    return 1;
  }

  platform::ui::QtStartup startup("Trelvan", argc, argv);
  QApplication application(startup.argc(), startup.argv());
  startup.applicationMade();
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Trelvan");
  platform::ui::prepareDesktopServices();
  auto services = TrelvanServices::start(
      {*account, TrelvanServices::fileArguments(std::vector<std::string>(argv, argv + argc))});
  if (!services) {
    if (services.error().alreadyRunning) {
      log.info("Trelvan already runs for this user: {}", services.error().reason);
      return 0;
    }
    log.error("{}", services.error().reason);
    return 1;
  }

  asio::io_context stopRequests;
  asio::signal_set stop(stopRequests, SIGTERM, SIGINT);
  std::atomic<bool> stopping = false;
  stop.async_wait([&stopping](const std::error_code& error, int) {
    // exit, not quit: a quit asks every window to close first, and an open message window
    // that waits for the user's answer refuses, so Trelvan would outlive the session.
    if (error) return;
    stopping = true;
    platform::ui::runOnQtThread([] { QApplication::exit(0); });
  });
  std::thread waiter([&stopRequests] { stopRequests.run(); });

  // An upgrade replaces the program, and the agent's libraries it loaded, under the running
  // application, whose old code the enforcement service may refuse from then on: once the
  // program starts with what is in place, the application ends its work in order and runs it
  // again.
  asio::io_context watching;
  auto watchWork = asio::make_work_guard(watching);
  std::atomic<bool> replaced = false;
  auto watch = ProgramReplacementWatch::start(
      watching.get_executor(),
      {.program = installedProgram(),
       .running = FileIdentity::ofThisProgram().value_or(FileIdentity{}),
       .startedFrom = pathOfThisProgram(),
       .seen = [&services] { (*services)->codeReplaced(); }},
      [&replaced] {
        replaced = true;
        platform::ui::runOnQtThread([] { QApplication::exit(0); });
      });
  std::thread watcher([&watching] { watching.run(); });

  const int status = QApplication::exec();
  if (watch) watch->stop();
  watching.stop();
  watcher.join();
  stopRequests.stop();
  waiter.join();
  services->reset();
  // Asked to stop (the session ends): the new program is not started then.
  if (!replaced || stopping) return status;
  runInstalledProgram(arguments, std::move(environment), log);
  return 1;
}

}  // namespace trelvan
