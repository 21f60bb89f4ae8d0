/*
 * Builds a daemon's event transport over a test root on disk, from missing or unusable
 * certificates to a signed event in the spool. Each test starts with an empty Certificates folder
 * and fills it with what the case needs. The failing set-ups run in a child process, because
 * makeOrExit ends the process it is called in. The other tests call make or makeOrExit directly
 * and look at the result, the configuration or the spooled file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "platform/log/LogSystem.h"
#include "platform/log/linux/StreamLogSink.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

const std::string kAgentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
const platform::Logger kDaemonLogger("com.velmora.zv.example", "exampled");

// A failed ASSERT returns only from this function, not from the test that called it; the test is
// marked as failed but goes on with its next line.
void run(const std::vector<std::string>& command) {
  auto result = platform::runCommand(command);
  ASSERT_TRUE(result && result->exitedWith(0))
      << command[0] << ": " << (result ? result->standardError : result.error());
}

// A daemon's event transport over the certificate set of a test root.
class DaemonEventTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's log and service threads run in this process: a forked child could deadlock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    agentDirectory = root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
    certificates = agentDirectory / "Certificates";
    fs::create_directories(certificates);
  }

  // Only the agent id is set here. The certificate and key come from the files in the test root,
  // so what a test has put there decides whether a transport can be made.
  std::unique_ptr<zv::AgentConfiguration> configuration() const {
    zv::RawConfig raw;
    raw.agentId = zv::Uuid::parse(kAgentId);
    return std::make_unique<zv::AgentConfiguration>(raw);
  }

  // Builds the transport from what the root holds, with the daemon's lines on standard error.
  void build() const {
    // EXPECT_EXIT compares its pattern with the child's standard error, so the logged reason must
    // be written there. The sink is added in the child only and does not stay in the test process.
    platform::LogSystem::addSink(std::make_shared<platform::StreamLogSink>(STDERR_FILENO));
    const auto agentConfiguration = configuration();
    zv::EventTransport::makeOrExit(*agentConfiguration, kDaemonLogger);
  }

  testing_support::TestRoot root;
  fs::path agentDirectory;
  fs::path certificates;
};

}  // namespace

TEST_F(DaemonEventTransportTest, ACertificateSetThatCannotSignEndsTheProcessWithOne) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string fault;
  };
  const auto set = [this] { testing_support::AgentCertificates::create(certificates, kAgentId); };
  const std::vector<Case> cases{
      {"no certificate set", [] {},
       "Certificate missing from agent configuration; unable to proceed"},
      {"no private key",
       [&] {
         set();
         // The set is made whole and then loses its key file, so the certificate is found and the
         // key is the only thing missing.
         fs::remove(certificates / "SelfSigned.pem");
       },
       "Private key missing from agent configuration; unable to proceed"},
      {"an issuer without a common name",
       [this] {
         // The certificate is self-signed, so its subject is also its issuer. A subject with only
         // an organisation therefore gives an issuer without a common name, while both files exist
         // and can be read.
         run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
              "/O=Velmora", "-keyout", (certificates / "SelfSigned.pem").string(), "-out",
              (certificates / "SelfSigned.cer").string()});
       },
       "Unexpected error in agent certificate: The provided certificate has no issuer name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the files of the case before must go first; otherwise "no
    // private key" could find a key left behind.
    for (const auto& entry : fs::directory_iterator(certificates)) fs::remove_all(entry.path());
    c.prepare();
    // In the "threadsafe" style the child starts the test program anew and runs this test from its
    // beginning up to this statement, so the preparation of the earlier cases runs there too. The
    // fault text is used as a regular expression.
    EXPECT_EXIT(build(), ::testing::ExitedWithCode(1), c.fault);
  }
}

// A daemon that read its configuration while the core daemon was still making the agent's
// certificate finds the certificate once it is there, without a restart.
TEST_F(DaemonEventTransportTest, ACertificateMadeAfterTheConfigurationWasReadIsFound) {
  const auto agentConfiguration = configuration();
  const auto before = zv::EventTransport::make(*agentConfiguration);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, zv::EventTransport::Error::Code::missingAgentCertificate);

  testing_support::AgentCertificates::create(certificates, kAgentId);
  // The same configuration object is used as in the failed attempt, which shows that a missing
  // certificate is not remembered as a final answer.
  EXPECT_TRUE(zv::EventTransport::make(*agentConfiguration));
  EXPECT_NE(agentConfiguration->agentCertificate(), nullptr);
  EXPECT_NE(agentConfiguration->agentPrivateKey(), nullptr);
}

// The transport a daemon's own events go through: signed with the agent's key, spooled in
// "Ready" for the uploader.
TEST_F(DaemonEventTransportTest, EventsAreSignedWithTheAgentKeyAndSpooled) {
  const auto set = testing_support::AgentCertificates::create(certificates, kAgentId);
  const auto tool = root / std::string(zv::Constants::File::xmlSecTool);
  fs::create_directories(tool.parent_path());
  // Signing runs this tool as a separate command from the agent's own path, so the root needs a
  // copy; copy_file does not create the parent folders, hence the line before.
  fs::copy_file(ZV_XMLSECTOOL, tool);
  const auto agentConfiguration = configuration();
  const auto transport = zv::EventTransport::makeOrExit(*agentConfiguration, kDaemonLogger);
  ASSERT_NE(transport, nullptr);

  zv::InventoryEvent inventory(*agentConfiguration);
  inventory.addResource("/usr/bin/true", "true", {}, zv::ResourceType::file());
  const zv::XmlEvent event(zv::Uuid::random(), agentConfiguration->agentId(), zv::Uuid::zero(),
                           zv::DataLoadingType::defaultType(), zv::Uuid::random(),
                           inventory.element());
  ASSERT_TRUE(transport->send(event));
  const auto spooled = agentDirectory / "Transfer" / "Ready" /
                       (event.eventId().uuidString() + std::string(zv::EventUploader::kFileSuffix));
  ASSERT_TRUE(fs::is_regular_file(spooled));
  // xmlsec1 checks the file with the public key of the certificate, independently of the agent's
  // own verifying code.
  run({"xmlsec1", "--verify", "--pubkey-cert-pem", set.certificate.string(), spooled.string()});
}
