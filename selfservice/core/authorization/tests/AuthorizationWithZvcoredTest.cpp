// The self-service application's authorization as uid 65534 against the real zvcored, which
// checks the name and password with its PAM helper on the shared pam_matrix fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agentctl/tests/ControlToolFixture.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace wrenfield_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::CredentialFixture;

// Runs the authorization client as a separate process against a daemon started for each test, and
// judges it by its standard output, the configuration file and the daemon's log.
class AuthorizationWithZvcoredTest : public agentctl_tests::ControlToolFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the client as uid 65534 needs root";
    if (auto why = CredentialFixture::whyUnavailable()) GTEST_SKIP() << *why;
    ControlToolFixture::SetUp();
    // A skip inside the base SetUp() only returns from that function, so it has to be noticed
    // here.
    if (IsSkipped()) return;
    CredentialFixture::install(root.path());
    // Installed as the self-service application is.
    program =
        testing_support::UserPrograms::install(root.path(), ZV_WRENFIELD_AUTHORIZATION_CLIENT);
    // The configuration and timing are written before startDaemon(), so they are in place when the
    // daemon starts.
    writeConfiguration("/Library/Application Support/Velmora/Agent/ClientItems/fixture.db");
    writeTiming(R"("authorizationRefusalDelay": 0.2)");
    ASSERT_TRUE(startDaemon());
  }
  void TearDown() override { stopDaemon(); }

  std::string configuration() const {
    return testing_support::readFile(agentDirectory / "agentconfiguration.json");
  }

  // Runs the client as kNobody with the fixture's root in ZV_ROOT and the given text on standard
  // input. A launch failure comes back as text, so a failed comparison shows the reason.
  std::string client(const std::string& input) const {
    platform::CommandOptions options;
    options.timeout = 60s;
    options.addedEnvironment = {"ZV_ROOT=" + root.path().string(), "HOME=/nonexistent"};
    options.standardInput = input;
    auto command = testing_support::UserPrograms::asUser(kNobody);
    command.insert(command.end(), {program.string(), "https://new.example/"});
    const auto result = platform::runCommand(command, options);
    if (!result) return "not run: " + result.error();
    return result->standardOutput;
  }

  std::filesystem::path program;
};

TEST_F(AuthorizationWithZvcoredTest, TheRightPasswordAppliesTheURLAndAWrongOneChangesNothing) {
  const std::string admin(CredentialFixture::kAdministrator);
  const auto before = configuration();
  // Three name and password pairs, one for each try; the third refusal is expected to end in
  // -60005 (kAuthorizationDenied), with the configuration unchanged.
  EXPECT_EQ(client(admin + "\nwrong\n" + admin + "\nworse\n" + admin + "\nworst\n"),
            "error -60005\n");
  EXPECT_EQ(configuration(), before);

  EXPECT_EQ(client(admin + "\n" + std::string(CredentialFixture::kAdministratorPassword) + "\n"),
            "granted\nsetUrl 1\n");
  // value() falls back to an empty string, so a missing baseUrl fails the comparison rather than
  // throwing.
  EXPECT_EQ(nlohmann::json::parse(configuration()).value("baseUrl", ""), "https://new.example/");
  // The accepted password must not show up in the daemon's log.
  EXPECT_EQ(daemonLog().find(CredentialFixture::kAdministratorPassword), std::string::npos);
}

}  // namespace
}  // namespace wrenfield_tests
