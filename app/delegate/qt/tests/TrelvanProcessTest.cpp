// The Trelvan program as a child: its command line, its request mode in a test root, and one
// application per user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The program runs as uid 65534, whose home ("/nonexistent") takes no log file, so it logs on
// standard error and the machine's homes stay untouched; that needs root.
class TrelvanProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) return;
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    ::chmod(runtime.c_str(), 0700);
  }
  static std::vector<std::string> asNobody() {
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  std::vector<std::string> environment() const {
    return {"ZV_ROOT=" + root.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string()};
  }
  // Trelvan as uid 65534 with the environment and the arguments.
  std::vector<std::string> command(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& arguments) const {
    auto command = asNobody();
    command.push_back("/usr/bin/env");
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(ZV_TRELVAN);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }
  platform::CommandResult run(const std::vector<std::string>& arguments) {
    const auto command = this->command(environment(), arguments);
    platform::CommandOptions options;
    options.timeout = 60s;
    auto result = platform::runCommand(command, options);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(platform::CommandResult{});
  }

  testing_support::TestRoot root;
  fs::path runtime = root.path() / "run-user";
};

TEST_F(TrelvanProcess, HelpAndVersionAnswerWithoutStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  const auto help = run({"--help"});
  EXPECT_TRUE(help.exitedWith(0));
  EXPECT_NE(help.standardOutput.find("--load-system-extension"), std::string::npos);
  const auto version = run({"--version"});
  EXPECT_TRUE(version.exitedWith(0));
  EXPECT_EQ(version.standardOutput, "Trelvan " ZV_PROJECT_VERSION "\n");
}

// No service manager runs here: the request fails with the layer's code, never the time limit's
// 1; a recording service manager in the root finishes it.
TEST_F(TrelvanProcess, TheRequestModeExitsWithTheServiceManagersOutcome) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  const auto failed = run({"-x", "--nosyslog", "--load-system-extension"});
  EXPECT_TRUE(failed.exitedWith(5)) << failed.exitStatus << failed.standardOutput;
  EXPECT_NE(
      failed.standardOutput.find("Requesting 'com.quarvent.qeld' System Extension activation..."),
      std::string::npos)
      << failed.standardOutput;
  EXPECT_NE(failed.standardOutput.find("System Extension \"com.quarvent.qeld\" request did fail"),
            std::string::npos);

  testing_support::writeFile(root / "/etc/velmora/service-manager.json",
                             R"({"serviceManager": "recording"})");
  const auto finished = run({"--nosyslog", "--unload-system-extension"});
  EXPECT_TRUE(finished.exitedWith(0)) << finished.standardOutput;
  EXPECT_NE(finished.standardOutput.find("request did finish: 0"), std::string::npos);
}

// The first application of a user serves the utility service; a second start finds it and ends.
// The user's plugin folders are never searched.
TEST_F(TrelvanProcess, ASecondStartEndsAtOnceAndUserPluginFoldersAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  const auto plugins = root.path() / "user-plugins";
  fs::create_directories(plugins / "platforms");
  auto environment = this->environment();
  environment.push_back("QT_PLUGIN_PATH=" + plugins.string());
  environment.push_back("QT_QPA_PLATFORM_PLUGIN_PATH=" + (plugins / "platforms").string());
  environment.push_back("QT_DEBUG_PLUGINS=1");
  testing_support::ChildProcess first(command(environment, {}));
  const auto socket = runtime / "velmora" / qel::QELXPCNotifierInterface::utilityServiceId();
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }, 20s))
      << first.standardError();

  const auto second = run({});
  EXPECT_TRUE(second.exitedWith(0)) << second.standardError;
  EXPECT_NE(second.standardError.find("Trelvan already runs for this user"), std::string::npos)
      << second.standardError;

  first.kill(SIGTERM);
  const auto status = first.wait(20s);
  ASSERT_TRUE(status) << first.standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.standardError();
  EXPECT_EQ(first.standardError().find(plugins.string()), std::string::npos)
      << first.standardError();
}

// Without its user's runtime folder the application cannot serve and says so: it is not taken
// for another application of the user, which would leave the user with none and a word that
// one runs.
TEST_F(TrelvanProcess, AMissingRuntimeFolderIsNamedAndFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  auto environment = this->environment();
  const auto missing = root.path() / "run-user-gone";
  std::erase(environment, "XDG_RUNTIME_DIR=" + runtime.string());
  environment.push_back("XDG_RUNTIME_DIR=" + missing.string());
  platform::CommandOptions options;
  options.timeout = 60s;
  const auto started = platform::runCommand(command(environment, {}), options);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->exitedWith(1)) << started->exitStatus << started->standardError;
  EXPECT_NE(started->standardError.find("Trelvan cannot start: the utility service "),
            std::string::npos)
      << started->standardError;
  EXPECT_NE(started->standardError.find(missing.string() + " cannot be read: No such file or "
                                                           "directory"),
            std::string::npos)
      << started->standardError;
  EXPECT_EQ(started->standardError.find("already runs"), std::string::npos)
      << started->standardError;
}

}  // namespace
}  // namespace trelvan
