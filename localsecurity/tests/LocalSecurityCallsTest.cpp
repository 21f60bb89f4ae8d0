// The daemon's server calls against the development server, the web encryptor checked with
// openssl, the client password store against a core daemon that is absent or refuses, and the
// service account's provisioning where no account changes are needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/util/Base64.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/XPCService.h"
#include "base/contracts/resources/PasswordChangeRequest.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "localsecurity/manager/MacServiceAccount.h"
#include "localsecurity/passwords/ClientPasswordStore.h"
#include "localsecurity/passwords/WebEncryptor.h"
#include "localsecurity/randomize/RandomizePasswordCommand.h"
#include "localsecurity/server/LocalSecurityClientRequest.h"
#include "localsecurity/serviceaccount/LocalSecurityAgent.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
namespace fs = std::filesystem;

namespace {

// Written in lower case on purpose: the test of the calls expects the request path to carry it in
// upper case.
constexpr const char* kCredentialId = "5a0f6a8e-4c1b-4f0e-9e37-0d3c2b1a0f11";

// A core daemon that holds no password and refuses to store one.
class RefusingCore final : public CoreXPCProtocol {
 public:
  // Each method answers through its reply before it returns, so a caller meets a refusal and not a
  // call that stays open.
  void registerAgent(platform::XpcReply<bool> reply) override { reply(false); }
  void isRegistered(platform::XpcReply<bool> reply) override { reply(false); }
  void agentId(platform::XpcReply<Uuid> reply) override { reply(Uuid::zero()); }
  void clientItemSummaries(Uuid, std::optional<Uuid>,
                           platform::XpcReply<std::vector<ClientItemSummary>> reply) override {
    reply({});
  }
  void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) override { reply(0); }
  void updateClientItems(platform::XpcReply<std::vector<ClientItemSummary>> reply) override {
    reply({});
  }
  void runSchedule(Uuid, bool, platform::XpcReply<bool> reply) override { reply(false); }
  void setUrl(std::optional<std::string>, std::optional<std::string>,
              platform::XpcReply<bool> reply) override {
    reply(false);
  }
  void sendEvents(platform::XpcReply<bool> reply) override { reply(false); }
  void exportLogs(std::string, platform::XpcReply<bool> reply) override { reply(false); }
  void setDiagnosticLogging(bool, platform::XpcReply<bool> reply) override { reply(false); }
  void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) override { reply(false); }
  void retrieveXML(Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  // An empty answer is still an answer: the caller gets a successful result with nothing in it,
  // unlike when no daemon is there.
  void encryptedClientPassword(Uuid,
                               platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void clientPasswordHash(Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void addEncryptedClientPassword(Uuid, std::string, std::string,
                                  platform::XpcReply<bool> reply) override {
    reply(false);
  }
  void authorizeRight(std::string, std::string, std::string,
                      platform::XpcReply<std::string, std::int64_t> reply) override {
    reply(std::string(), 0);
  }
  void presentAuthorization(std::string, platform::XpcReply<bool> reply) override { reply(false); }
  void authorizeOperation(std::string, std::string, std::string, std::string,
                          platform::XpcReply<bool> reply) override {
    reply(false);
  }
};

// Gives each test a development server of its own, whose certificate authority is trusted inside
// the test root, and a configuration that points to it. A test that changes the server or the
// agent's files calls useServer again to have the configuration read anew.
class LocalSecurityCallsTest : public localsecurity_test::LocalSecurityTest {
 protected:
  // The order matters: the base class prepares the root folder, starting the server provides the
  // authority's certificate, and only then can that be copied to where the client looks for it and
  // the address be written down.
  void SetUp() override {
    LocalSecurityTest::SetUp();
    auto started = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver"});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                   testing_support::readFile(root_ / "/var/lib/devserver/pki/dev-ca.pem"));
    useServer(server_->baseUrl());
  }

  // The configuration read again with this server URL.
  void useServer(const std::string& url) {
    // Written whole each time, with the same agent and platform ids, so only the server URL
    // differs between two calls.
    testing_support::writeFile(agentPath("agentconfiguration.json"),
                               std::string(R"({"agentId": ")") + events_test::kAgentId +
                                   R"(", "platformId": ")" + kPlatformId + R"(", "baseUrl": ")" +
                                   url + R"("})");
    // Replaces the object instead of updating it; pointers and references to the former
    // configuration are dead after this.
    configuration_ =
        std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
  }

  // Made from the configuration as it is at the time of the call, so a client taken after
  // useServer talks to the new server.
  LocalSecurityClientRequest client() {
    auto made = LocalSecurityClientRequest::make(*configuration_);
    EXPECT_TRUE(made) << made.error().description();
    return std::move(*made);
  }

  // Encrypts a password the way a credential carries it: for the agent's own certificate, with the
  // text as UTF-16 little endian, so that only the agent's private key can read it.
  std::string credentialPassword(const std::string& password) const {
    return *SecurityUtilities::encrypt(password, *configuration_->agentCertificate(),
                                       TextEncoding::Utf16LittleEndian);
  }

  std::unique_ptr<devserver::DevServer> server_;
};

}  // namespace

TEST_F(LocalSecurityCallsTest, TheServerCertificateEncryptsTheTextAsUtf16) {
  // The fixture's certificate stands for the server's here, because its private key is at hand for
  // the check with openssl.
  const auto server = SecurityUtilities::certificateFromPemFile(certificate());
  ASSERT_TRUE(server);
  const auto encrypted = MacWebEncryptor(*server).encrypt("abc");
  ASSERT_TRUE(encrypted);
  const auto bytes = base64Decode(*encrypted);
  // The result begins with a length byte and the 20 bytes it counts, so the encrypted text starts
  // at offset 1 + 20 = 21 and something must follow there.
  ASSERT_TRUE(bytes && bytes->size() > 21);
  EXPECT_EQ((*bytes)[0], 20);
  const auto cipher = root_ / "cipher.bin";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before openssl reads it.
  std::ofstream(cipher, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data() + 21),
             static_cast<std::streamsize>(bytes->size() - 21));
  // The padding options have to match the encryptor's, OAEP with SHA-1; with another digest the
  // decryption would fail.
  const auto plain = platform::runCommand({"openssl", "pkeyutl", "-decrypt", "-inkey",
                                           agentPath("Certificates/SelfSigned.pem").string(),
                                           "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                                           "rsa_oaep_md:sha1", "-in", cipher.string()});
  ASSERT_TRUE(plain && plain->exitedWith(0)) << (plain ? plain->standardError : plain.error());
  // Each letter takes two bytes, low byte first, so abc becomes six bytes. The length is given
  // because the text contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(plain->standardOutput, std::string("a\0b\0c\0", 6));
}

TEST_F(LocalSecurityCallsTest, TheThreeCallsAndWhatTheServerMayAnswer) {
  server_->localSecurity().setCredential(kCredentialId, "zvfxadmin", "ENCRYPTED");
  const auto credential = client().credential(*Uuid::parse(kCredentialId));
  ASSERT_TRUE(credential) << credential.error().description();
  EXPECT_EQ(credential->username(), "zvfxadmin");
  EXPECT_EQ(credential->passwordBase64(), "ENCRYPTED");
  // The id is sent in upper case although it was set in lower case, so the server has to find it
  // regardless of case.
  EXPECT_EQ(server_->requests().back().path,
            "/Agksq/o3/wlsbknitlou/8G8I7O2A-9X6J-2S3L-1I51-2F9P5A5P9N55");

  // An id the server does not hold is answered with null.
  const auto unknown = client().credential(Uuid::random());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().isItemNotFound()) << unknown.error().description();

  // The password travels encrypted, next to the name of the provider that encrypted it; 1001
  // arrives as UserRid in the body.
  const PasswordChangeRequest request(
      *MacWebEncryptor(*SecurityUtilities::certificateFromPemFile(certificate())).encrypt("pw"),
      LocalAccountIdentifiers::webEncryptionProvider(), 1001);
  const auto changeId = client().requestPasswordChangeAuthority(configuration_->agentId(), request);
  ASSERT_TRUE(changeId) << changeId.error().description();
  ASSERT_EQ(server_->localSecurity().passwordChanges().size(), 1u);
  // The id handed to the caller must be the one the server recorded, since it ties the later
  // change to this request.
  EXPECT_EQ(server_->localSecurity().passwordChanges().front().changeId, changeId->uuidString());
  EXPECT_EQ(server_->localSecurity().passwordChanges().front().request["UserRid"], 1001);

  // A change id that is no GUID is a decoding error.
  server_->handle("POST", "/Agent/lss/v1/passwordchanges",
                  [](const httplib::Request&, httplib::Response& response) {
                    // Valid JSON and a successful response, so only the reading of the id can
                    // fail.
                    response.set_content(R"("not-a-guid")", "application/json");
                  });
  const auto notAGuid = client().requestPasswordChangeAuthority(configuration_->agentId(), request);
  ASSERT_FALSE(notAGuid);
  EXPECT_TRUE(notAGuid.error().httpClientError()) << notAGuid.error().description();

  server_->handle("GET", "/Agent/lss/v1/passwords/.*",
                  [](const httplib::Request&, httplib::Response& response) {
                    // The body is a JSON string; the caller gets the text without its quotes.
                    response.set_content(R"("held")", "application/json");
                  });
  const auto userId = Uuid::random();
  const auto password = client().requestPassword(configuration_->agentId(), userId);
  ASSERT_TRUE(password) << password.error().description();
  EXPECT_EQ(*password, "held");
  // The agent id is passed to the call too, but the path ends in the user's id alone.
  EXPECT_EQ(server_->requests().back().path, "/Agent/lss/v1/passwords/" + userId.uuidString());
}

TEST_F(LocalSecurityCallsTest, AChangeIdThatIsNoGuidChangesNothing) {
  server_->handle("POST", "/Agent/lss/v1/passwordchanges",
                  [](const httplib::Request&, httplib::Response& response) {
                    response.set_content(R"("not-a-guid")", "application/json");
                  });
  // Taken before the command runs, so that any write to the password file would show in the
  // comparison at the end.
  const auto shadow = testing_support::readFile(accounts() / "etc/shadow");
  testing_support::LogCapture log;
  // The whole command is run here, not just the client call, to show that a bad answer stops it
  // before the account is touched.
  auto command = RandomizePasswordCommand::make(
      services(), Uuid::random(),
      std::make_shared<MacWebEncryptor>(*SecurityUtilities::certificateFromPemFile(certificate())));
  const RandomizePasswordParameters parameters(0, "ada");
  EXPECT_FALSE(command->randomizePassword(parameters));
  EXPECT_TRUE(log->contains("Error executing RandomizePasswordCommand: "));
  // This line would announce the change itself; its absence shows that the command gave up before
  // that step, not halfway through it.
  EXPECT_FALSE(log->contains("Changing password for"));
  EXPECT_EQ(testing_support::readFile(accounts() / "etc/shadow"), shadow);
}

TEST_F(LocalSecurityCallsTest, TheStoreWithTheCoreDaemonAbsentOrRefusing) {
  // The store and the daemon below both run in this test program, so its own path is listed as a
  // trusted program for the check of the peer.
  writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                 fs::read_symlink("/proc/self/exe").string() + "\n");
  auto store = std::make_shared<ClientPasswordManager>();
  // The deleter does nothing because the fixture owns the configuration. The account must
  // therefore not be used after useServer has replaced that object.
  MacServiceAccount account(
      store, std::shared_ptr<AgentConfiguration>(configuration_.get(), [](auto*) {}));
  testing_support::LogCapture log;
  const auto id = Uuid::random();

  // No core daemon: the readers fail or answer nothing, and nothing counts as stored.
  EXPECT_FALSE(store->encryptedClientPassword(id).has_value());
  // This reader returns a plain optional, so a failed call looks like a missing hash and only the
  // log tells them apart.
  EXPECT_EQ(store->clientPasswordHash(id), std::nullopt);
  EXPECT_TRUE(log->contains("Error retrieving client password hash: "));
  EXPECT_FALSE(store->addEncryptedClientPassword(id, "hash", "password").has_value());
  // When the daemon cannot be asked, the account counts as not existing; the failure is logged,
  // not passed on.
  EXPECT_FALSE(account.exists());
  EXPECT_TRUE(log->contains("Unable to ask the core daemon for the service account's password"));
  EXPECT_EQ(account.password(), std::nullopt);
  EXPECT_FALSE(account.addToClientItemDatabase("Pa55word!"));

  // A core daemon that answers NO: not stored either.
  XPCService core(MachServiceName::core(), std::make_shared<RefusingCore>(), defaultRequirement());
  ASSERT_TRUE(core.start());
  // Now the call itself succeeds and the value inside is empty, whereas without a daemon there was
  // no value to take. The same holds for the next line, where the refusal arrives as false.
  EXPECT_EQ(store->encryptedClientPassword(id).value(), std::nullopt);
  EXPECT_EQ(store->addEncryptedClientPassword(id, "hash", "password").value(), false);
  EXPECT_TRUE(log->contains("Remote object failed to add client password for client item id " +
                            id.uuidString()));
  EXPECT_FALSE(account.exists());
  EXPECT_FALSE(account.addToClientItemDatabase("Pa55word!"));
  core.stop();
}

TEST_F(LocalSecurityCallsTest, ProvisioningThatNeedsNoAccountChanges) {
  testing_support::LogCapture log;
  const auto passwd = testing_support::readFile(accounts() / "etc/passwd");

  // No credential named: not valid, even with a password stored.
  serviceAccount_->storedPassword = "stored";
  // Set to valid beforehand, so that the check after processing shows the mark being taken away.
  serviceAccount_->setValid(true);
  LocalSecurityAgent(services()).process(Uuid::zero());
  EXPECT_FALSE(serviceAccount_->isValid());

  // The server down with a password stored: valid, nothing touched.
  server_->stop();
  // The step before left the account invalid, so a valid mark afterwards can only come from this
  // run.
  LocalSecurityAgent(services()).process(*Uuid::parse(kCredentialId));
  EXPECT_TRUE(serviceAccount_->isValid());
  EXPECT_TRUE(log->contains("Failed to get Secure Token Enabled Credential: "));
  EXPECT_TRUE(log->contains("Marking existing service account for Secure Token support as valid."));

  // Without the agent's private key the credential cannot be read: nothing changes.
  auto restarted = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver2"});
  // A second server with a data folder of its own is needed because the first was stopped; it has
  // its own authority, whose certificate replaces the trusted one.
  ASSERT_TRUE(restarted);
  writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                 testing_support::readFile(root_ / "/var/lib/devserver2/pki/dev-ca.pem"));
  (*restarted)->localSecurity().setCredential(kCredentialId, "ada", credentialPassword("x"));
  // Done only after the credential was encrypted for the agent, and before the configuration is
  // read again, so the new configuration finds no private key.
  fs::remove(agentPath("Certificates/SelfSigned.pem"));
  useServer((*restarted)->baseUrl());
  ASSERT_FALSE(configuration_->agentPrivateKey());
  // Cleared again, because the step with the stopped server left it valid and the check below must
  // not see that mark.
  serviceAccount_->setValid(false);
  LocalSecurityAgent(services()).process(*Uuid::parse(kCredentialId));
  EXPECT_TRUE(
      log->contains("Error processing agent credential ID: The agent private key is missing."));
  EXPECT_FALSE(serviceAccount_->isValid());
  // Covers all three steps: none of them may have added or changed an account.
  EXPECT_EQ(testing_support::readFile(accounts() / "etc/passwd"), passwd);
}

// The daemon may read its configuration before the core daemon made the agent's certificate at
// registration: a credential that comes later finds the certificate, and no error is logged.
TEST_F(LocalSecurityCallsTest, ACertificateMadeAfterTheConfigurationWasReadServesTheCredential) {
  testing_support::LogCapture log;
  const auto certificates = agentPath("Certificates");
  const auto aside = root_ / "certificates-before-registration";
  // Moving the folder aside and back keeps the same certificate and key, so the only thing that
  // changes is when they become visible.
  fs::rename(certificates, aside);
  useServer(server_->baseUrl());
  ASSERT_FALSE(configuration_->agentCertificate());
  // useServer is not called again: the configuration object that found no certificate a moment ago
  // has to look for it anew instead of remembering its absence.
  fs::rename(aside, certificates);
  // With the server stopped, processing ends at the credential call. The message about that call,
  // expected below, shows that the certificate no longer stood in the way.
  server_->stop();
  LocalSecurityAgent(services()).process(*Uuid::parse(kCredentialId));
  EXPECT_FALSE(log->contains("Error processing agent credential ID"));
  EXPECT_TRUE(log->contains("Failed to get Secure Token Enabled Credential: "));
}

TEST_F(LocalSecurityCallsTest, AServerThatDoesNotAnswerIsGivenUpOnInTime) {
  // Written before the client is made, so that the short limit applies to its call.
  writeRootOwned("/etc/velmora/timing.json", R"({"localSecurityServerCallTimeout": 1})");
  // The server accepts requests under this path but does not answer them, so it is the client's
  // own limit that has to end the wait.
  server_->injectFault("/Agent/v1/credentials/", {.kind = devserver::Fault::Kind::Stall});
  const auto start = std::chrono::steady_clock::now();
  const auto credential = client().credential(*Uuid::parse(kCredentialId));
  EXPECT_FALSE(credential);
  // A wide bound on a clock that does not jump: it tells a limited wait from an endless one
  // without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
