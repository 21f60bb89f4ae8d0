// A user against the agent programs that run as that user: a thread of the user's own Trelvan or
// Wrenfield, other than the first, made to ask the real core daemon for the server's bearer
// token, with the program started plainly or traced from its exec and then let go. The programs
// are installed in a test root as the package installs them; the user is uid 65534.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;
constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";

class UserProgramInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the injector steers x86-64 threads only";
#endif
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs zvcored as root and the user's programs as uid 65534: needs root";
    ::chmod(root.path().c_str(), 0755);
    core_tests::prepareDaemonRoot(root, agentDirectory / "Certificates", ZV_ZVCORED);
    testing_support::writeFile(agentDirectory / "agentconfig.json",
                               R"({"dkwBaseUrl": "https://server.example.com/Console",
                                   "installCode": "USER-PROG-0067"})");
    for (const auto& [name, built] :
         {std::pair{"Trelvan", ZV_TRELVAN}, {"Wrenfield", ZV_WRENFIELD}})
      programs[name] = testing_support::UserPrograms::install(root.path(), built);
    daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVCORED},
        std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(clientService()); }, 60s))
        << daemon->standardError();
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
    ::chmod(runtime.c_str(), 0700);
  }

  fs::path clientService() const {
    return root / platform::SystemRoot::kSocketFolder / "com.velmora.zvcore.client";
  }

  // The injector's lines, run as the user against the installed program.
  std::string inject(const std::string& program, bool traced) const {
    std::vector<std::string> command{
        "/usr/bin/setpriv",
        "--reuid=65534",
        "--regid=65534",
        "--clear-groups",
        "/usr/bin/env",
        "ZV_ROOT=" + root.path().string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "QT_QPA_PLATFORM=offscreen",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string(),
        ZV_THREAD_INJECTOR,
        "--service",
        clientService().string(),
        "--call",
        "retrieveBearerToken:"};
    if (traced) command.push_back("--traced");
    if (program == "Trelvan")
      command.insert(
          command.end(),
          {"--ready",
           (runtime / "velmora" / qel::QELXPCNotifierInterface::utilityServiceId()).string()});
    command.insert(command.end(), {"--", programs.at(program).string()});
    platform::CommandOptions options;
    options.timeout = 120s;
    const auto result = platform::runCommand(command, options);
    if (!result) return "(not run: " + result.error() + ")";
    return result->standardOutput + result->standardError;
  }

  testing_support::TestRoot root;
  fs::path agentDirectory = root / kAgentDirectory;
  fs::path runtime = root.path() / "run-user";
  std::map<std::string, fs::path> programs;
  std::unique_ptr<testing_support::ChildProcess> daemon;
};

TEST_F(UserProgramInjectionTest, AThreadOfTheUsersOwnProgramCannotFetchTheBearerToken) {
  for (const char* program : {"Trelvan", "Wrenfield"}) {
    for (const bool traced : {false, true}) {
      SCOPED_TRACE(std::string(program) +
                   (traced ? ", traced from its exec" : ", started plainly"));
      const auto lines = inject(program, traced);
      // The kernel keeps the user out of a program started as installed; one started under a
      // tracer runs without the program's group, and the daemon keeps it out.
      if (traced) {
        EXPECT_NE(lines.find("attached "), std::string::npos) << lines;
        EXPECT_NE(lines.find("no answer: the service closed the connection"), std::string::npos)
            << lines;
      } else {
        EXPECT_NE(lines.find("attach failed: Operation not permitted"), std::string::npos) << lines;
      }
      EXPECT_EQ(lines.find("Bearer "), std::string::npos) << lines;
    }
  }
}

}  // namespace
