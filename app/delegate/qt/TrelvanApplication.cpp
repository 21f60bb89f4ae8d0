#include "app/delegate/qt/TrelvanApplication.h"

#include <unistd.h>

#include <QApplication>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <thread>

#include "app/delegate/qt/TrelvanServices.h"
#include "platform/log/LogSystem.h"
#include "platform/ui/linux/DesktopServices.h"
#include "platform/ui/linux/QtMainThread.h"
#include "platform/ui/linux/QtStartup.h"

namespace trelvan {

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
  stop.async_wait([](const std::error_code& error, int) {
    // exit, not quit: a quit asks every window to close first, and an open message window
    // that waits for the user's answer refuses, so Trelvan would outlive the session.
    if (!error) platform::ui::runOnQtThread([] { QApplication::exit(0); });
  });
  std::thread waiter([&stopRequests] { stopRequests.run(); });
  const int status = QApplication::exec();
  stopRequests.stop();
  waiter.join();
  services->reset();
  return status;
}

}  // namespace trelvan
