// trelvan-approval-demo: the run script's person at Trelvan's window. It runs Trelvan's
// application offscreen through the program's own start-up, in the system root that ZV_ROOT
// names, waits for the message window of a launch that qeld held, types the reason, asks the
// server for approval and answers the window's alert, saves the window as a PNG, says when
// Trelvan has followed its request to the server's approval, and ends when it is told to stop
// (SIGTERM or SIGINT), with Trelvan stopped in order. Each line it prints says what the person
// saw.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/delegate/qt/TrelvanServices.h"
#include "app/delegate/qt/tools/OffscreenUser.h"
#include "platform/log/CaptureLogSink.h"
#include "platform/log/LogSystem.h"
#include "platform/ui/linux/QtCodeInFiles.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: trelvan-approval-demo <home folder> <reason> <window PNG>\n"
    "\n"
    "Runs Trelvan offscreen in the system root of ZV_ROOT with the user defaults of the home\n"
    "folder, asks the server to approve the launch whose window comes first, with the reason,\n"
    "saves that window, says when Trelvan has seen the server approve, and ends on SIGTERM.\n";
constexpr std::string_view kLinked = "The enforcement service linked back";
constexpr std::string_view kApproved = "Event request status change - old '1' -> new '2'.";

std::atomic<bool> stopRequested = false;

int fail(const std::string& why) {
  std::printf("%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("trelvan-approval-demo %s\n", ZV_PROJECT_VERSION);
      return 0;
    }
  }
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const int stop : {SIGTERM, SIGINT}) std::signal(stop, [](int) { stopRequested = true; });
  platform::ui::keepQtCodeInFiles();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Trelvan's lines go to the root's log folder: the machine's homes stay untouched.
  platform::LogSystem::setUpProgram({.programName = "Trelvan"});
  // The request's status changes are debug lines: this driver follows them.
  platform::LogSystem::setMinimumLevel("com.velmora.qel", platform::LogLevel::Debug);
  auto seen = std::make_shared<platform::CaptureLogSink>();
  platform::LogSystem::addSink(seen);

  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  auto started = trelvan::TrelvanServices::start({{::getuid(), argv[1]}, {}});
  if (!started) return fail(started.error().reason);
  const trelvan::OffscreenUser user(120s);
  if (!user.waitFor([&] { return seen->contains(kLinked); }))
    return fail("qeld did not link with Trelvan");
  std::printf("Trelvan runs offscreen, linked with qeld.\n");

  auto* window = user.messageWindow({});
  if (!window) return fail("No message window came.");
  std::printf("Its window \"%s\": %s\n", window->windowTitle().toStdString().c_str(),
              trelvan::OffscreenUser::message(window).simplified().toStdString().c_str());
  if (!user.type(window, QString::fromUtf8(argv[2]))) return fail("The window takes no reason.");
  auto* request = user.button(window, "Request Approval");
  if (!request) return fail("The window asks for no approval.");
  if (!window->grab().save(QString::fromUtf8(argv[3]), "PNG"))
    std::printf("(the window could not be saved as %s)\n", argv[3]);
  std::printf("The reason \"%s\" typed, \"%s\" pressed.\n", argv[2],
              request->text().toStdString().c_str());
  request->click();
  auto* alert = user.alert("Approval request submitted.");
  if (!alert) return fail("The window did not confirm the request.");
  std::printf("The window said: %s %s\n", alert->text().toStdString().c_str(),
              alert->informativeText().toStdString().c_str());
  trelvan::OffscreenUser::dismiss(alert);

  if (!trelvan::OffscreenUser(300s).waitFor([&] { return seen->contains(kApproved); }))
    return fail("Trelvan saw no approval.");
  std::printf("Trelvan followed its request to the server's approval.\n");
  // Trelvan keeps watching the approval; it stops when the script is done with it.
  trelvan::OffscreenUser(std::chrono::hours(1)).waitFor([] { return stopRequested.load(); });
  started->reset();
  platform::LogSystem::removeSink(seen);
  return 0;
}
