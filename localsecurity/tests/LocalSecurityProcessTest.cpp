// The built zvlocalsecurityd started as a child process in a test root, asked by the test
// client over its real socket, and asked by the real core daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/MachServiceName.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCredential = "13B284DD-9673-4F13-B4AE-F5BF428DB3C3";

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalSecurityProcessTest : public localsecurity_test::LocalSecurityTest {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    LocalSecurityTest::SetUp();
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   fs::read_symlink("/proc/self/exe").string() + "\n" +
                       ZV_LOCALSECURITY_TEST_CLIENT + "\n" + ZV_ZVCORED + "\n");
    writeRootOwned("/etc/velmora/log-levels",
                   "com.velmora.zv.localsecurity debug\ncom.velmora.zv.core debug\n");
  }

  std::unique_ptr<testing_support::ChildProcess> startDaemon() {
    auto daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVLOCALSECURITYD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    EXPECT_TRUE(testing_support::eventually([this] { return fs::exists(socket()); }, 30s))
        << daemonLog() << daemon->standardError();
    return daemon;
  }

  platform::CommandResult client(std::vector<std::string> arguments,
                                 const std::string& program = ZV_LOCALSECURITY_TEST_CLIENT) const {
    arguments.insert(arguments.begin(), program);
    platform::CommandOptions options;
    options.timeout = 30s;
    // The sanitizer build's runtime would otherwise refuse to start the client.
    options.addedEnvironment = {"ZV_ROOT=" + root_.path().string(),
                                "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto result = platform::runCommand(arguments, options);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : platform::CommandResult{};
  }

  std::string daemonLog() const {
    return readText(root_ / "/var/log/velmora/zvlocalsecurityd.log");
  }
  fs::path socket() const {
    return root_ / ("/var/run/velmora/" + MachServiceName::localSecurity().rawValue);
  }
};

}  // namespace

TEST_F(LocalSecurityProcessTest, ItAnswersEachOperationOverItsSocket) {
  auto daemon = startDaemon();
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");
  const auto sent = client({"inventory", kPolicyId});
  EXPECT_EQ(sent.standardOutput, "sent\n") << sent.standardError;
  EXPECT_EQ(client({"service-account", kCredential}).standardOutput, "false\n");
  const std::string noCertificate =
      "error LocalSecurityXPCInterface.Error 0: The server certificate could not be retrieved.\n";
  EXPECT_EQ(client({"provision-security", kPolicyId, "<user/>", "<group/>"}).standardOutput,
            noCertificate);
  EXPECT_EQ(client({"randomize-password", kPolicyId, "AccountName=ada"}).standardOutput,
            noCertificate);
  EXPECT_EQ(client({"provision-user", kPolicyId, "<user/>"}).standardOutput, noCertificate);
  EXPECT_EQ(client({"provision-group", kPolicyId, "<group/>"}).standardOutput, noCertificate);

  // The inventory of the real program: the same event as the service object's, on this
  // machine's names and identifier.
  ASSERT_TRUE(testing_support::eventually([this] { return spooledEvents().size() == 1; }, 30s))
      << daemonLog();
  const auto text = readText(spooledEvents().front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  platform::setMachineFactsForTesting(nullptr);
  const auto system = SystemConfig::make();
  const auto machine = AccountSecurityIdentifiers::machineIdentifier();
  ASSERT_TRUE(system && machine);
  const auto body = events_test::canonicalBody(
      text, {{machine->stringValue(), "S-1-5-21-3016947428-1268300298-597470489"},
             {"<name>" + system->hostname() + "\\", "<name>testhost\\"},
             {"c1=\"" + system->computerNameValue() + "\"", "c1=\"Test Machine\""}});
  EXPECT_EQ(body, readText(testing_support::sourceDirectory() /
                           "localsecurity/tests/golden/inventory-event.xml"));

  const auto log = daemonLog();
  for (const auto* line : {"Starting zvlocalsecurityd (com.velmora.zv.localsecurity): v1.0.0.",
                           "Getting agent configuration...", "Got agent configuration",
                           "Starting local user and group inventory.", "Sending XML event "})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
}

TEST_F(LocalSecurityProcessTest, AProgramThatIsNotAnAgentProgramIsRefused) {
  auto daemon = startDaemon();
  testing_support::TempDir elsewhere;
  const auto copy = elsewhere / "zvlocalsecurity_test_client";
  fs::copy_file(ZV_LOCALSECURITY_TEST_CLIENT, copy);
  const auto refused = client({"version"}, copy.string());
  EXPECT_TRUE(refused.exitedWith(1));
  EXPECT_TRUE(refused.standardOutput.starts_with("failed: ")) << refused.standardOutput;
  EXPECT_TRUE(testing_support::eventually(
      [this] {
        return daemonLog().find("XPC client does not meet the requirements.") != std::string::npos;
      },
      30s))
      << daemonLog();
}

TEST_F(LocalSecurityProcessTest, WithoutTheAgentCertificateTheFirstInventoryEndsIt) {
  fs::remove(agentPath("Certificates/SelfSigned.cer"));
  fs::remove(agentPath("Certificates/SelfSigned.pem"));
  auto daemon = startDaemon();
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");
  EXPECT_EQ(client({"service-account", kCredential}).standardOutput, "false\n");
  client({"inventory", kPolicyId});
  const auto status = daemon->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(daemonLog().find("Certificate missing from agent configuration; unable to proceed"),
            std::string::npos)
      << daemonLog();
  EXPECT_EQ(daemonLog().find("Private key missing"), std::string::npos);
  EXPECT_TRUE(spooledEvents().empty());
}

TEST_F(LocalSecurityProcessTest, ItsCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  const std::vector<Case> cases{{{"--version"}, 0, "zvlocalsecurityd 1.0.0\n"},
                                {{"--help"}, 0, "Usage: zvlocalsecurityd"},
                                {{"--bogus"}, 2, ""},
                                {{"extra"}, 2, ""}};
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    arguments.insert(arguments.begin(), ZV_ZVLOCALSECURITYD);
    const auto result = platform::runCommand(arguments);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->exitedWith(c.status)) << c.arguments.front();
    EXPECT_TRUE(result->standardOutput.starts_with(c.output)) << result->standardOutput;
  }
  EXPECT_FALSE(fs::exists(root_ / "/var/log/velmora/zvlocalsecurityd.log"));
}

// The core daemon's service-account request reaches the local security daemon and is answered.
TEST_F(LocalSecurityProcessTest, TheCoreDaemonsRequestIsAnswered) {
  auto server = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver"});
  ASSERT_TRUE(server) << server.error();
  (*server)->setRegistrationAnswer({.policiesFromItemFolder = true});
  (*server)->clientItems().put(
      {.itemId = "0E0A0019-7C1D-4E2B-9A55-000000000019",
       .xml = readText(testing_support::sourceDirectory() /
                       "testing/clientitems/valid/MacAgentConfigurationContract.xml"),
       .typeId = ClientItemType::agentPolicy().id().uuidString(),
       .subtypeId = "9C541B6A-4804-49D8-9D8E-B861FD20230A",
       .applicable = true});
  writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                 readText(root_ / "/var/lib/devserver/pki/dev-ca.pem"));
  // The policy cycle, which asks for the service account, a second after start.
  writeRootOwned("/etc/velmora/timing.json", R"({"clientItemPolicyInterval": 1})");
  testing_support::InstalledAgentPrograms::install(root_.path());
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agentPath("Certificates/openssl_self.conf"));
  testing_support::writeFile(
      agentPath("agentconfiguration.json"),
      R"({"baseUrl": ")" + (*server)->baseUrl() + R"(", "installCode": "PROCESS-TEST-CODE"})");
  auto daemon = startDaemon();
  testing_support::ChildProcess core({ZV_ZVCORED}, {"ZV_ROOT=" + root_.path().string()});
  const auto coreLog = [this] { return readText(root_ / "/var/log/velmora/zvcored.log"); };
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return coreLog().find("Service account is not provisioned with Secure Token support.") !=
               std::string::npos;
      },
      60s))
      << coreLog() << core.standardError();
  EXPECT_NE(daemonLog().find("Local Security Agent is not configured for Secure Token support."),
            std::string::npos);
  EXPECT_EQ(coreLog().find("Error provisioning service account"), std::string::npos);
}
