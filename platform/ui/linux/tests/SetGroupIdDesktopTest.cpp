// An application installed set-group-id, run by a user in that user's desktop session: its tray
// icon reaches the tray host, its notifications reach the notification server and its sign-in
// page reaches the user's browser, although the D-Bus library ignores a set-id program's
// environment; every link it opens, whatever its scheme, reaches the browser through the
// machine's opener without the program's group, never through an "xdg-open" of the user's. The
// session is a private bus with a virtual X server (the tray is an X platform service); the
// desktop's services are the probe's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"

namespace {

using testing_support::UserPrograms;
constexpr const char* kVirtualDisplay = "/usr/bin/Xvfb";

TEST(SetGroupIdDesktopTest, TrayNotificationsAndTheBrowserWorkUnderTheProgramsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a set-group-id copy as uid 65534: needs root";
  if (!std::filesystem::exists(kVirtualDisplay))
    GTEST_SKIP() << kVirtualDisplay << " (package xvfb) is missing: no X server for the tray";
  testing_support::TempDir installed;
  ::chmod(installed.path().c_str(), 0755);
  const auto application = UserPrograms::installSetGroupId(ZV_DESKTOP_PROBE, installed / "bin");
  testing_support::TempDir runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
  ::chmod(runtime.path().c_str(), 0700);
  // The user's own opener, first in the user's PATH: it says so to the browser's record.
  const auto userTools = runtime / "bin";
  std::filesystem::create_directories(userTools);
  testing_support::writeFile(userTools / "xdg-open",
                             "#!/bin/sh\nexec " + std::string(ZV_DESKTOP_PROBE) + " browser " +
                                 (runtime / "browser").string() + " \"user's xdg-open: $1\"\n");
  ::chmod((userTools / "xdg-open").c_str(), 0755);
  for (const auto& made : {userTools, userTools / "xdg-open"})
    ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
  // A display of its own, its number written once it takes clients.
  testing_support::ChildProcess display(
      {kVirtualDisplay, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  const auto number = display.readLine(std::chrono::seconds(60));
  ASSERT_TRUE(number) << display.standardError();

  auto command = UserPrograms::asUser(65534);
  command.insert(
      command.end(),
      {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.path().string(),
       "HOME=" + runtime.path().string(), "DISPLAY=:" + *number, "QT_QPA_PLATFORM=xcb",
       // The opener finds no desktop entry for the page (none of the machine's
       // browsers), so it takes the user's $BROWSER.
       "XDG_DATA_DIRS=" + runtime.path().string(), "XDG_CONFIG_DIRS=" + runtime.path().string(),
       "PATH=" + userTools.string() + ":/usr/bin:/bin",
       "BROWSER=" + std::string(ZV_DESKTOP_PROBE) + " browser " + (runtime / "browser").string(),
       "/usr/bin/dbus-run-session", "--", ZV_DESKTOP_PROBE, "desktop", application.string()});
  platform::CommandOptions options;
  options.timeout = std::chrono::minutes(8);  // beyond the application's own wait of five
  const auto ran = platform::runCommand(command, options);
  ASSERT_TRUE(ran) << ran.error();
  const auto& lines = ran->standardOutput;
  const auto group = std::to_string(UserPrograms::kGroup);
  for (const std::string& expected :
       {"application: Gid:\t65534\t" + group + "\t" + group + "\t" + group + "\n",
        std::string("application: session bus connected\n"),
        std::string("application: tray available\n"),
        std::string("desktop: tray item registered\n"),
        std::string("desktop: notification received\n"),
        std::string("application: notification shown\n"),
        std::string(
            "application: browser: https://sign-in.example/ Gid:\t65534\t65534\t65534\t65534\n"),
        std::string(
            "application: browser: ftp://files.example/tool Gid:\t65534\t65534\t65534\t65534\n"),
        std::string("application: browser: tel:+15550100 Gid:\t65534\t65534\t65534\t65534\n"),
        std::string("application: browser: relative/link Gid:\t65534\t65534\t65534\t65534\n")})
    EXPECT_NE(lines.find(expected), std::string::npos) << "missing: " << expected << "in:\n"
                                                       << lines << ran->standardError;
  EXPECT_EQ(lines.find("user's xdg-open"), std::string::npos) << lines;
}

}  // namespace
