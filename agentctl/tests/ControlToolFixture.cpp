/*
 * Prepares a temporary root with the control tool, its credential helper and the daemon's files,
 * then runs the tool there as a child process and returns its output and exit status. SetUp comes
 * first, because both ways of running take the tool from the root's install folder and name the
 * root in ZV_ROOT. The daemon starts only when a test asks, with the same ZV_ROOT, so the tool can
 * be tried with and without it. Its log file is the sign that it serves.
 */
#include "agentctl/tests/ControlToolFixture.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/Eventually.h"
#include "testing/support/PtyProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace agentctl_tests {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServingLine = "Waiting for connections...";

// A file that cannot be opened reads as an empty string, so the daemon's log may be read before
// the first start.
std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// GTEST_SKIP returns from here and keeps the test body from running. The last loop ends at the
// root's parent, so the root folder itself is opened too, but nothing above it.
void ControlToolFixture::SetUp() {
  if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
  core_tests::prepareDaemonRoot(root, agentDirectory / "Certificates", ZV_ZVCORED);
  const auto install = root / platform::SystemRoot::kInstallFolder;
  testing_support::UserPrograms::install(root.path(), ZV_AGENTCTL);
  fs::copy_file(ZV_CREDENTIAL_CHECK, install / "zvcredentialcheck");
  // The frame's line once the core listener takes calls is a debug line.
  core_tests::writeRootOwned(root, "/etc/velmora/log-levels", "com.velmora.zv.common debug\n");
  // Every folder down to the tool may be passed by anyone.
  for (auto folder = install; folder != root.path().parent_path(); folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
}

fs::path ControlToolFixture::tool() const {
  return root / platform::SystemRoot::kInstallFolder / "zvagentctl";
}

ToolRun ControlToolFixture::run(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{tool().string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  platform::CommandOptions options;
  options.timeout = 60s;
  options.addedEnvironment = {"ZV_ROOT=" + root.path().string(), "TZ=UTC"};
  // Relative paths in a test's arguments resolve inside the temporary root.
  options.workingDirectory = root.path();
  const auto result = platform::runCommand(command, options);
  // A tool that could not be run gives empty output and status -1 besides the failure.
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  return {result->standardOutput, result->standardError,
          result->terminatingSignal == 0 ? result->exitStatus : -1};
}

ToolRun ControlToolFixture::runAsNobody(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& typed,
                                        std::string* terminal) const {
  testing_support::TempDir outputs;
  // Output and error go to files, so the terminal's text holds only what is written to the
  // terminal itself.
  testing_support::PtyProcess::Program program{
      .environment = {"ZV_ROOT=" + root.path().string(), "TZ=UTC", "HOME=/nonexistent",
                      "PATH=/usr/bin:/bin"},
      .uid = kNobody,
      .gid = kNobody,
      .standardOutput = outputs.path() / "out",
      .standardError = outputs.path() / "err"};
  program.arguments.push_back(tool().string());
  program.arguments.insert(program.arguments.end(), arguments.begin(), arguments.end());
  testing_support::PtyProcess process(program);
  // Each answer once the terminal shows its question (the text after the last answer ends in
  // ": "), or at once when the tool has ended.
  std::string shown;
  // Length of the terminal's text at the last answer. After "Password: " it is 10, so that same
  // prompt cannot count as the next question until more text arrives.
  std::size_t answered = 0;
  for (const auto& text : typed) {
    testing_support::eventually(
        [&] {
          shown += process.read(50ms, 20ms);
          return shown.size() > answered && shown.ends_with(": ");
        },
        30s);
    process.type(text);
    answered = shown.size();
  }
  const auto status = process.wait(60s);
  // Picks up what the tool wrote to the terminal after the last answer.
  shown += process.read(50ms, 20ms);
  if (terminal) *terminal = shown;
  return {readAll(outputs.path() / "out"), readAll(outputs.path() / "err"),
          status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

void ControlToolFixture::writeConfiguration(const std::string& clientItemsDatabase) const {
  testing_support::writeFile(agentDirectory / "agentconfiguration.json",
                             nlohmann::json{{"baseUrl", "https://127.0.0.1:1/Agent/"},
                                            {"installCode", "ABCD-EFGH-IJKL"},
                                            {"agentId", "0E0A0051-0000-4000-8000-000000000001"},
                                            {"platformId", "0E0A0051-0000-4000-8000-000000000002"},
                                            {"clientItemsDatabasePath", clientItemsDatabase}}
                                 .dump());
}

void ControlToolFixture::writeTiming(const std::string& members) const {
  core_tests::writeRootOwned(root, "/etc/velmora/timing.json", "{" + members + "}");
}

std::string ControlToolFixture::daemonLog() const {
  return readAll(root / "/var/log/velmora/zvcored.log");
}

// The log may hold serving lines from earlier starts, so one more than before is awaited: with 1
// already there, the wait ends at 2. The count must be taken before the process starts.
bool ControlToolFixture::startDaemon() {
  const auto servings = [&] {
    const auto log = daemonLog();
    std::size_t count = 0;
    for (auto at = log.find(kServingLine); at != std::string::npos;
         at = log.find(kServingLine, at + 1))
      ++count;
    return count;
  };
  const auto before = servings();
  daemon = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{ZV_ZVCORED},
      std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
  const bool serving = testing_support::eventually([&] { return servings() > before; }, 60s);
  if (!serving) ADD_FAILURE() << "zvcored does not serve:\n" << daemonLog();
  return serving;
}

// Does nothing without a daemon. A daemon still running after 40 seconds fails the test without
// ending it, and the pointer is cleared either way.
void ControlToolFixture::stopDaemon() {
  if (!daemon) return;
  daemon->kill(SIGTERM);
  EXPECT_TRUE(daemon->wait(40s));
  daemon.reset();
}

}  // namespace agentctl_tests
