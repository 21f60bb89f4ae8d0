/*
 * Starts the desktop program and runs it until Qt's event loop ends. Logging is set up first, then
 * QtStartup and QApplication, then the execution context whose executor the shell is started with.
 * A shell that fails to start ends the run with 1 before its window shows; otherwise the result is
 * the event loop's exit code.
 */
#include "selfservice/app/WrenfieldApplication.h"

#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <memory>

#include "base/config/names/AppInfo.h"
#include "base/config/names/Constants.h"
#include "platform/log/LogSystem.h"
#include "platform/log/Logger.h"
#include "platform/ui/linux/DesktopServices.h"
#include "platform/ui/linux/QtExecutor.h"
#include "platform/ui/linux/QtStartup.h"
#include "selfservice/app/WrenfieldShell.h"

namespace wrenfield::shell {

int runWrenfield(int argc, char** argv) {
  platform::LogSystem::setUpProgram(
      {.programName = "Wrenfield", .perUser = true, .foreground = ::isatty(STDERR_FILENO) == 1});
  const platform::Logger log(std::string(zv::Constants::ZVWrenfield::bundleID), "app");
  // Qt takes nothing of the user's that names code in the program that asks for an
  // administrator's password.
  platform::ui::QtStartup startup("Wrenfield", argc, argv);
  // QApplication keeps referring to argc and argv, so startup must outlive it; declared earlier,
  // it is destroyed later.
  QApplication application(startup.argc(), startup.argv());
  startup.applicationMade();
  QApplication::setApplicationName("Wrenfield");
  platform::ui::prepareDesktopServices();
  platform::ui::QtExecutionContext main;
  const zv::AppInfo appInfo;

  auto shell = WrenfieldShell::start(main.get_executor(), {.appName = appInfo.appName()});
  if (!shell) {
    log.error("{}", shell.error());
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->window().show();
  log.info("Wrenfield {} started", appInfo.version());
  return QApplication::exec();
}

}  // namespace wrenfield::shell
