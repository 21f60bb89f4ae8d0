// wrenfield-snapshot: draws Wrenfield's Home offscreen once the agent state has had its first
// update, saves it as a PNG and prints the file's path. The run script shows with it what the
// window makes of a running agent, with no display.
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/ui/linux/QtCodeInFiles.h"
#include "platform/ui/linux/QtExecutor.h"
#include "selfservice/app/WrenfieldShell.h"

namespace {

constexpr const char* kUsage =
    "Usage: wrenfield-snapshot <file.png>\n"
    "\n"
    "Opens Wrenfield's window offscreen, waits for its first update from the agent (at most\n"
    "30 seconds), saves Home as a PNG in the file and prints the file's path.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

constexpr int kFirstUpdateLimitMs = 30000;
// How long the tool waits, once it is done, for an update under way to end.
constexpr int kUpdateEndLimitMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("QT_PLUGIN_PATH");
  ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
  platform::ui::keepQtCodeInFiles();
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("wrenfield-snapshot %s\n", ZV_PROJECT_VERSION);
      return 0;
    }
    if (argument.starts_with("-") || !output.empty()) {
      std::fprintf(stderr, "wrenfield-snapshot: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
    output = argument;
  }
  if (output.empty()) {
    std::fprintf(stderr, "wrenfield-snapshot: no output file given\n%s", kUsage);
    return 2;
  }

  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  platform::ui::QtExecutionContext main;
  int status = 1;
  {
    auto started = wrenfield::shell::WrenfieldShell::start(main.get_executor(), {});
    if (!started) {
      std::fprintf(stderr, "wrenfield-snapshot: %s\n", started.error().c_str());
      return 1;
    }
    auto& shell = **started;
    auto& window = shell.window();
    // Quits once the agent state is no longer followed and no update is under way: a call of
    // an update (each on a connection of its own) left behind would reach the core daemon's
    // caller check after this process is gone.
    const auto quit = [&] {
      shell.agentInfo().cancelLoad();
      auto* idle = new QTimer(&application);
      QObject::connect(idle, &QTimer::timeout, [&] {
        if (!shell.agentInfo().isUpdating()) QApplication::exit(0);
      });
      idle->start(20);
      // A daemon that never answers does not keep the tool.
      QTimer::singleShot(kUpdateEndLimitMs, &application, [] { QApplication::exit(0); });
    };
    // The summaries are the last step of an update: once they are published, Home is complete.
    bool taken = false;
    auto updated = shell.agentInfo().clientItemSummaries.observe([&](auto&, auto&) {
      if (std::exchange(taken, true)) return;
      // Let the window lay out the new values first.
      QTimer::singleShot(200, &application, [&] {
        if (!window.grab().save(QString::fromStdString(output), "PNG")) {
          std::fprintf(stderr, "wrenfield-snapshot: cannot write %s\n", output.c_str());
        } else {
          std::printf("%s\n", output.c_str());
          status = 0;
        }
        quit();
      });
    });
    QTimer::singleShot(kFirstUpdateLimitMs, &application, [&] {
      std::fprintf(stderr, "wrenfield-snapshot: no update from the agent state in time\n");
      quit();
    });
    window.show();
    QApplication::exec();
  }
  return status;
}
