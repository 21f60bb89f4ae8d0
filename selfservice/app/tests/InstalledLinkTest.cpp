// Trelvan and Wrenfield installed as the package installs them (set-group-id to the agent's
// group, which keeps their user out of them and each out of the other), run by one user (uid
// 65534) in one runtime folder: the self-service window links with Trelvan, and its admin
// switch goes over the link, which Trelvan answers with its mode. A program of the user's own
// is refused the link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::UserPrograms;

constexpr uid_t kUser = 65534;
constexpr const char* kPushed = "Sending JIT mode status";

class InstalledLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs the installed programs as uid 65534: needs root to install them";
    ::chmod(root.path().c_str(), 0755);
    trelvanProgram = UserPrograms::install(root.path(), ZV_TRELVAN);
    wrenfieldProgram = UserPrograms::install(root.path(), ZV_WRENFIELD);
    driver = UserPrograms::install(root.path(), ZV_LINK_DRIVER);
    // Trelvan's pushes are debug lines; it logs on standard error, its user having no home.
    testing_support::writeFile(root / "/etc/velmora/log-levels", "com.velmora.qel debug\n");
    ::chmod((root / "/etc/velmora/log-levels").c_str(), 0644);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
    ::chmod(runtime.c_str(), 0700);
    trelvan = std::make_unique<testing_support::ChildProcess>(asUser(trelvanProgram));
    const auto utility = runtime / "velmora" / qel::QELXPCNotifierInterface::utilityServiceId();
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(utility); }, 30s))
        << trelvan->standardError();
  }

  std::vector<std::string> asUser(const fs::path& program,
                                  const std::vector<std::string>& arguments = {}) const {
    auto command = UserPrograms::asUser(kUser);
    command.insert(command.end(),
                   {"/usr/bin/env", "ZV_ROOT=" + root.path().string(),
                    "XDG_RUNTIME_DIR=" + runtime.string(), "QT_QPA_PLATFORM=offscreen",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string(),
                    program.string()});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  // The driver's lines, run as the user.
  std::string drive(const fs::path& program, const std::string& seconds) const {
    platform::CommandOptions options;
    options.timeout = 60s;
    const auto result = platform::runCommand(asUser(program, {seconds}), options);
    return result ? result->standardOutput + result->standardError : result.error();
  }

  bool trelvanSaid(const std::string& text) const {
    return testing_support::eventually(
        [&] { return trelvan->standardError().find(text) != std::string::npos; });
  }

  testing_support::TestRoot root;
  fs::path runtime = root.path() / "run-user";
  fs::path trelvanProgram;
  fs::path wrenfieldProgram;
  fs::path driver;
  std::unique_ptr<testing_support::ChildProcess> trelvan;
};

// The window's switch: the link is set up both ways, Trelvan pushes the mode, the switch reaches
// it (with no request policy it says so and stays off) and it pushes the mode again.
TEST_F(InstalledLinkTest, TheAdminSwitchGoesOverTheLinkBetweenTheInstalledPrograms) {
  const auto lines = drive(driver, "30");
  EXPECT_EQ(lines, "linked\nmode 0\ntoggled\nmode 0\n") << trelvan->standardError();
  EXPECT_TRUE(
      trelvanSaid("Could not show the Approval Dialog because of the incorrect JIT Admin "
                  "Privileges policy."))
      << trelvan->standardError();
}

// The Wrenfield program itself links: Trelvan pushes it the mode.
TEST_F(InstalledLinkTest, TheInstalledWrenfieldLinksWithTrelvan) {
  testing_support::ChildProcess wrenfield(asUser(wrenfieldProgram));
  EXPECT_TRUE(trelvanSaid(kPushed)) << trelvan->standardError() << wrenfield.standardError();
  EXPECT_EQ(trelvan->standardError().find("Refused a connection"), std::string::npos)
      << trelvan->standardError();
}

// A program of the user's own (the driver, copied by the user) is refused the link: Trelvan,
// which runs with its set-group-id group, may not even read that process's namespaces.
TEST_F(InstalledLinkTest, AProgramOfTheUsersOwnIsRefused) {
  const auto own = runtime / "driver";
  fs::copy_file(ZV_LINK_DRIVER, own);
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  const auto lines = drive(own, "3");
  EXPECT_EQ(lines.find("linked"), std::string::npos) << lines;
  EXPECT_NE(lines.find("gave up"), std::string::npos) << lines;
  EXPECT_TRUE(trelvanSaid("Refused a connection to " +
                          qel::QELXPCNotifierInterface::utilityServiceId() + " from pid "))
      << trelvan->standardError();
}

}  // namespace
