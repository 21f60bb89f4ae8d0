// The Trelvan program as a child: its command line, its request mode in a test root, one
// application per user, and the new program started in its place when it is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/delegate/ProgramReplacementWatch.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"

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
                                   const std::vector<std::string>& arguments,
                                   const fs::path& program = ZV_TRELVAN) const {
    auto command = asNobody();
    command.push_back("/usr/bin/env");
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program.string());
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

// The program as a package installs it, into the root's install folder: written aside, then
// renamed over the one there, as dpkg does; set-group-id as the package makes it, or not.
void installProgram(const fs::path& program, const fs::path& from, bool setGroupId = false) {
  const auto aside = program.string() + ".dpkg-new";
  fs::copy_file(from, aside, fs::copy_options::overwrite_existing);
  if (setGroupId) {
    ASSERT_EQ(::chown(aside.c_str(), 0, testing_support::UserPrograms::kGroup), 0);
    ::chmod(aside.c_str(), 02755);
  } else {
    ::chmod(aside.c_str(), 0755);
  }
  fs::rename(aside, program);
}

// The "Gid:" line of a process: real, effective, saved and file-system group.
std::string groupsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Gid:")) return line;
  return "";
}

std::string commandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// An upgrade replaces the program under a running application, whose old program the
// enforcement service refuses from then on: the application starts the new one in its place, in
// the same process, with its command line, once it has tried that it starts. A new program that
// does not start is named, and the application keeps running until a good one comes. The new
// program has the old one's group only from its own file: one installed without the
// set-group-id bit runs as the user's own.
TEST_F(TrelvanProcess, AReplacedProgramIsStartedInItsPlaceOnceItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  const auto program = root / platform::SystemRoot::kInstallFolder / "Trelvan";
  fs::create_directories(program.parent_path());
  ::chmod(program.parent_path().c_str(), 0755);
  installProgram(program, ZV_TRELVAN, true);
  // Started from the install folder, as the desktop's autostart entry does.
  testing_support::ChildProcess application(command(environment(), {"--nosyslog"}, program));
  const auto socket = runtime / "velmora" / qel::QELXPCNotifierInterface::utilityServiceId();
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }, 20s))
      << application.standardError();
  const auto exe = fs::path("/proc") / std::to_string(application.pid()) / "exe";
  const auto runs = [&](const fs::path& file) {
    return FileIdentity::ofFile(exe) == FileIdentity::ofFile(file);
  };
  ASSERT_TRUE(runs(program));
  const auto group = std::to_string(testing_support::UserPrograms::kGroup);
  EXPECT_EQ(groupsOf(application.pid()), "Gid:\t65534\t" + group + "\t" + group + "\t" + group);

  // A broken new program: named, and the old one keeps running.
  const auto broken = root.path() / "broken";
  testing_support::writeFile(broken, "#!/bin/sh\nexit 3\n");
  installProgram(program, broken);
  const auto brokenIdentity = FileIdentity::ofFile(program);
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return application.standardError().find(
                   "was replaced by one that does not start (it "
                   "exited with 3)") != std::string::npos;
      },
      20s))
      << application.standardError();
  EXPECT_NE(FileIdentity::ofFile(exe), brokenIdentity);
  EXPECT_TRUE(fs::exists(socket));

  // A good one: the same process runs it, with the same command line, and serves again.
  installProgram(program, ZV_TRELVAN);
  ASSERT_TRUE(testing_support::eventually([&] { return runs(program); }, 20s))
      << application.standardError();
  // The kernel names the new file a moment before it sets the new command line.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return commandLineOf(application.pid()) == program.string() + " --nosyslog "; }, 5s))
      << commandLineOf(application.pid());
  const auto started = [&] {
    std::size_t count = 0;
    const auto text = application.standardError();
    for (auto at = text.find("Trelvan " ZV_PROJECT_VERSION " started"); at != std::string::npos;
         at = text.find("Trelvan " ZV_PROJECT_VERSION " started", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(testing_support::eventually([&] { return started() == 2; }, 20s))
      << application.standardError();
  EXPECT_EQ(groupsOf(application.pid()), "Gid:\t65534\t65534\t65534\t65534");
  EXPECT_NE(application.standardError().find("The program " + program.string() +
                                             " was replaced: Trelvan starts the new one"),
            std::string::npos);
  EXPECT_EQ(application.standardError().find("already runs"), std::string::npos)
      << application.standardError();
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }, 20s));

  application.kill(SIGTERM);
  const auto status = application.wait(20s);
  ASSERT_TRUE(status) << application.standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application.standardError();
}

}  // namespace
}  // namespace trelvan
