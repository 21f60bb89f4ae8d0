// The built zvlocalsecurityd started as a child process in a test root, asked by the test
// client over its real socket, and asked by the real core daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"
#include "testing/support/NotificationSocket.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The credential id sent by the tests that expect "false" for the service account. The last test
// uses an id of its own for the credential, and looks up the stored service account password under
// this same value.
constexpr const char* kCredential = "13B284DD-9673-4F13-B4AE-F5BF428DB3C3";

// A file that cannot be opened gives an empty string, so the polling loops below can read a log
// before the daemon has created it.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Accounts whose names no machine has: an administrator (in "sudo") and a user, each with a
// real password.
constexpr const char* kAdministrator = "zvfxadmin";
constexpr const char* kAdministratorPassword = "Admin-Pa55 w0rd";
constexpr const char* kUser = "zvfxuser";
// The password zvfxuser starts with; the last test checks that it stops working once the password
// has been randomized.
constexpr const char* kUserPassword = "Old-Pa55 w0rd";

// Replaces the four account files that the fixture's SetUp wrote. The password policy files from
// there stay in place.
void writeAdministratorAccounts(const fs::path& folder) {
  testing_support::writeFile(folder / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "zvfxadmin:x:1100:1100:Admin:/home/zvfxadmin:/bin/bash\n"
                             "zvfxuser:x:1101:1101:User:/home/zvfxuser:/bin/bash\n");
  // The administrator's membership of sudo stands both here and in etc/gshadow, and the two have
  // to agree.
  testing_support::writeFile(
      folder / "etc/group",
      "root:x:0:\nsudo:x:27:zvfxadmin\nzvfxadmin:x:1100:\nzvfxuser:x:1101:\n");
  testing_support::writeFile(folder / "etc/gshadow",
                             "root:*::\nsudo:*::zvfxadmin\nzvfxadmin:!::\nzvfxuser:!::\n");
  // The hashes are real and computed on each run, because these passwords are actually checked,
  // unlike the placeholder hashes of the shared fixture. A yescrypt hash contains no colon, so it
  // fits into one field of the row.
  testing_support::writeFile(
      folder / "etc/shadow",
      "root:*:19000:0:99999:7:::\nzvfxadmin:" +
          testing_support::yescryptHash(kAdministratorPassword) + ":19000:0:99999:7:::\nzvfxuser:" +
          testing_support::yescryptHash(kUserPassword) + ":19000:0:99999:7:::\n");
  ::chmod((folder / "etc/shadow").c_str(), 0640);
}

// Adds the daemon as a child process to the shared fixture. Daemon, client and test meet through
// the root alone: its trusted program list, its socket and its log files.
class LocalSecurityProcessTest : public localsecurity_test::LocalSecurityTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, before any root is prepared. The test body does not
    // run, while the inherited TearDown still does and has just its process-wide resets to make.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    LocalSecurityTest::SetUp();
    // Lists the callers that the daemon under test has to accept: this binary, the test client and
    // the core daemon. The daemon itself is missing here; the last test adds it, since there it
    // calls the core daemon.
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   fs::read_symlink("/proc/self/exe").string() + "\n" +
                       ZV_LOCALSECURITY_TEST_CLIENT + "\n" + ZV_ZVCORED + "\n");
    // The tests wait for log lines and search for them, so both daemons are set to log at debug
    // level.
    writeRootOwned("/etc/velmora/log-levels",
                   "com.velmora.zv.localsecurity debug\ncom.velmora.zv.core debug\n");
  }

  // Returns once the socket file exists, so that a client can be run straight afterwards. What the
  // daemon reads at its start must therefore be written before this call.
  std::unique_ptr<testing_support::ChildProcess> startDaemon() {
    auto daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVLOCALSECURITYD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    // A timeout is recorded as a failure but the process is still returned, as an ASSERT cannot
    // leave a function that returns a value. The message shows the log and the standard error of
    // the daemon.
    EXPECT_TRUE(testing_support::eventually([this] { return fs::exists(socket()); }, 30s))
        << daemonLog() << daemon->standardError();
    return daemon;
  }

  // The arguments are taken by value because the program is put in front of them. Another program
  // can be given to call the daemon from a different path.
  platform::CommandResult client(std::vector<std::string> arguments,
                                 const std::string& program = ZV_LOCALSECURITY_TEST_CLIENT) const {
    arguments.insert(arguments.begin(), program);
    // A bound for a hung daemon, not a speed: the service account alone runs the account tools
    // six times, which on a loaded machine takes well over half a minute.
    return runInRoot(arguments, 120s);
  }

  std::string daemonLog() const {
    return readText(root_ / "/var/log/velmora/zvlocalsecurityd.log");
  }
  // The file is named after the service, so this path and the daemon's service name have to change
  // together.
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
  // The configuration written by SetUp names no server, so there is none to give a credential for
  // this id; the answer is a plain false and not an error.
  EXPECT_EQ(client({"service-account", kCredential}).standardOutput, "false\n");
  // The same gap explains this error: the configuration has no server certificate thumbprint. The
  // four operations that follow are expected to end with this one text.
  const std::string noCertificate =
      "error LocalSecurityXPCInterface.Error 0: The server certificate could not be retrieved.\n";
  EXPECT_EQ(client({"provision-security", kPolicyId, "user", "<user/>", "group", "<group/>"})
                .standardOutput,
            noCertificate);
  // Ada exists among the fixture accounts, so the answer is about the certificate and not about an
  // unknown user.
  EXPECT_EQ(client({"randomize-password", kPolicyId, "AccountName=ada"}).standardOutput,
            noCertificate);
  EXPECT_EQ(client({"provision-user", kPolicyId, "<user/>"}).standardOutput, noCertificate);
  EXPECT_EQ(client({"provision-group", kPolicyId, "<group/>"}).standardOutput, noCertificate);

  // The inventory of the real program: the same event as the service object's, on this
  // machine's names and identifier.
  ASSERT_TRUE(testing_support::eventually([this] { return spooledEvents().size() == 1; }, 30s))
      << daemonLog();
  const auto text = readText(spooledEvents().front());
  // The signature is checked on the text as it was spooled. The replacements below change the
  // signed content, so they have to come later.
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  // The daemon is a process of its own and wrote the real machine's names, while this process
  // still answers with the fixed facts. Dropping those makes the two calls below give the values
  // that are in the event.
  platform::setMachineFactsForTesting(nullptr);
  const auto system = SystemConfig::make();
  const auto machine = AccountSecurityIdentifiers::machineIdentifier();
  ASSERT_TRUE(system && machine);
  // Each pair replaces a value of this machine by the one in the golden file. On a host called
  // box, "<name>box\" becomes "<name>testhost\". The surrounding markup keeps a short host name
  // from being replaced elsewhere in the text.
  const auto body = events_test::canonicalBody(
      text, {{machine->stringValue(), "S-1-5-21-3016947428-1268300298-597470489"},
             {"<name>" + system->hostname() + "\\", "<name>testhost\\"},
             {"c1=\"" + system->computerNameValue() + "\"", "c1=\"Test Machine\""}});
  EXPECT_EQ(body, readText(testing_support::sourceDirectory() /
                           "localsecurity/tests/golden/inventory-event.xml"));

  const auto log = daemonLog();
  // Checks that each line is present, not the order in which they were logged.
  for (const auto* line : {"Starting zvlocalsecurityd (com.velmora.zv.localsecurity): v1.0.0.",
                           "Getting agent configuration...", "Got agent configuration",
                           "Starting local user and group inventory.", "Sending XML event "})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
}

// The service manager starts the core daemon, whose start asks this one for the service
// account, once this one says it is ready: by then its socket takes connections.
TEST_F(LocalSecurityProcessTest, ItSaysItIsReadyOnceItsSocketListens) {
  // Bound before the daemon starts, so that its message finds a receiver.
  testing_support::NotificationSocket manager;
  ASSERT_TRUE(manager.bound());
  // Started directly and not through startDaemon, which would wait for the socket file and so hide
  // a message that was sent too early.
  testing_support::ChildProcess daemon({ZV_ZVLOCALSECURITYD},
                                       {"ZV_ROOT=" + root_.path().string()});
  ASSERT_EQ(manager.next(), "READY=1") << daemonLog() << daemon.standardError();
  // The leading colons are needed: inside the fixture the plain name means the member function
  // that returns the socket's path.
  platform::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy adds no terminator. The address was zeroed above and the last byte is left out of
  // the copy, so the path still ends in a zero.
  socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
  // A single attempt without a retry is the point: after READY=1 the connection has to succeed at
  // once.
  EXPECT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // The raw connection is still open and has sent nothing, so this also shows that an idle client
  // does not block the next one.
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");
}

TEST_F(LocalSecurityProcessTest, AProgramThatIsNotAnAgentProgramIsRefused) {
  auto daemon = startDaemon();
  testing_support::TempDir elsewhere;
  const auto copy = elsewhere / "zvlocalsecurity_test_client";
  // The copy has the same bytes as the trusted client but lies at a path that is not on the list,
  // so the refusal comes from where the program is and not from what it contains.
  fs::copy_file(ZV_LOCALSECURITY_TEST_CLIENT, copy);
  const auto refused = client({"version"}, copy.string());
  EXPECT_TRUE(refused.exitedWith(1));
  // The client begins with "failed: " here, while an error answered by the service begins with
  // "error ", as in the first test.
  EXPECT_TRUE(refused.standardOutput.starts_with("failed: ")) << refused.standardOutput;
  EXPECT_TRUE(testing_support::eventually(
      [this] {
        // Polled, since the daemon may write the line after the client has already ended.
        return daemonLog().find("XPC client does not meet the requirements.") != std::string::npos;
      },
      30s))
      << daemonLog();
}

TEST_F(LocalSecurityProcessTest, WithoutTheAgentCertificateTheFirstInventoryEndsIt) {
  // Both files go before the daemon starts. The first two requests still get their answers; the
  // inventory is the one that has an event to sign.
  fs::remove(agentPath("Certificates/SelfSigned.cer"));
  fs::remove(agentPath("Certificates/SelfSigned.pem"));
  auto daemon = startDaemon();
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");
  EXPECT_EQ(client({"service-account", kCredential}).standardOutput, "false\n");
  // The client's result is left unchecked, because the daemon ends while handling the request.
  client({"inventory", kPolicyId});
  const auto status = daemon->wait(30s);
  ASSERT_TRUE(status);
  // WEXITSTATUS has a meaning just after a normal exit, so WIFEXITED is asked first; a daemon
  // ended by a signal fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(daemonLog().find("Certificate missing from agent configuration; unable to proceed"),
            std::string::npos)
      << daemonLog();
  // The key is missing as well, but the daemon ends at the certificate and does not get as far as
  // reporting the key.
  EXPECT_EQ(daemonLog().find("Private key missing"), std::string::npos);
  EXPECT_TRUE(spooledEvents().empty());
}

TEST_F(LocalSecurityProcessTest, ItsCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  // The output is compared as a prefix. The empty prefix of the last two cases matches any text,
  // so for them the exit status 2 is what is tested.
  const std::vector<Case> cases{{{"--version"}, 0, "zvlocalsecurityd 1.0.0\n"},
                                {{"--help"}, 0, "Usage: zvlocalsecurityd"},
                                {{"--bogus"}, 2, ""},
                                {{"extra"}, 2, ""}};
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    // The program goes in front of a copy, which leaves the case unchanged for the failure
    // message.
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
  // Started here and not through startTrustedServer, because this core daemon is to register
  // itself: the configuration below has an install code but neither agent id nor thumbprint.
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
  // The CA file comes from the server's data folder, so the server has to be running first, and
  // the bundle has to be written before the core daemon starts.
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
  // This daemon goes first. startDaemon returns when its socket is there, so the core daemon's
  // request has something to reach.
  auto daemon = startDaemon();
  testing_support::ChildProcess core({ZV_ZVCORED}, {"ZV_ROOT=" + root_.path().string()});
  const auto coreLog = [this] { return readText(root_ / "/var/log/velmora/zvcored.log"); };
  // The 60 seconds cover the core daemon's start, its registration and the policy cycle that leads
  // to the request.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return coreLog().find("Service account is not provisioned with Secure Token support.") !=
               std::string::npos;
      },
      60s))
      << coreLog() << core.standardError();
  // The daemon logs its answer after replying.
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        return daemonLog().find(
                   "Local Security Agent is not configured for Secure Token "
                   "support.") != std::string::npos;
      },
      30s))
      << daemonLog();
  // Checked last, once both logs hold their expected lines; before the request was made, the
  // absence of an error would prove nothing.
  EXPECT_EQ(coreLog().find("Error provisioning service account"), std::string::npos);
}

// The agent credential names a fixture administrator: the daemon makes its service account with
// it, stores the account's password with the real core daemon, and then randomizes a user's
// password with the server's authority in the service account's name.
TEST_F(LocalSecurityProcessTest, TheServiceAccountIsMadeAndAPasswordRandomizedWithAuthority) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account files with the shadow tools needs root";
  // A copy of the machine's own account files, compared at the end to show that the changes stayed
  // within the fixture folder.
  const auto machineBefore = testing_support::machineAccountFiles();
  writeAdministratorAccounts(accounts());
  // Checks passwords directly against the fixture's files, independently of what the daemon
  // reports.
  platform::AccountFileChanges accountFiles(accounts());

  const auto started = startTrustedServer();
  ASSERT_TRUE(started);
  auto& server = *started;
  constexpr const char* kCredentialId = "5A0F6A8E-4C1B-4F0E-9E37-0D3C2B1A0F11";
  // The core daemon keeps the service account's password for the local security daemon.
  writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                 fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_LOCALSECURITY_TEST_CLIENT +
                     "\n" + ZV_ZVCORED + "\n" + ZV_ZVLOCALSECURITYD + "\n");
  testing_support::InstalledAgentPrograms::install(root_.path());
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agentPath("Certificates/openssl_self.conf"));
  // The core daemon starts before the local security daemon, which will hand it the service
  // account's password. Its socket is awaited first and its database after that.
  testing_support::ChildProcess core({ZV_ZVCORED}, {"ZV_ROOT=" + root_.path().string()});
  ASSERT_TRUE(testing_support::eventually(
      [this] {
        return fs::exists(root_ / ("/var/run/velmora/" + MachServiceName::core().rawValue));
      },
      30s))
      << core.standardError();
  // The core daemon opens its client item database only once it has worked out the server's
  // name for it, a moment after its service is up: the service account's password goes there.
  const auto coreLog = [this] { return readText(root_ / "/var/log/velmora/zvcored.log"); };
  ASSERT_TRUE(testing_support::eventually(
      [&] { return coreLog().find("ClientItemsDb changed from:") != std::string::npos; }, 60s))
      << coreLog();
  // The agent's certificate as the core daemon left it at its start.
  const auto agentCertificate =
      SecurityUtilities::certificateFromPemFile(agentPath("Certificates/SelfSigned.cer"));
  const auto agentKey =
      SecurityUtilities::privateKeyFromPemFile(agentPath("Certificates/SelfSigned.pem"));
  ASSERT_TRUE(agentCertificate && agentKey);
  // The credential is encrypted for the agent's certificate as UTF-16 little endian, while the
  // stored service account password further down is decrypted as UTF-8. Mixing up the two
  // encodings would yield a different password.
  const auto credentialPassword = SecurityUtilities::encrypt(
      kAdministratorPassword, *agentCertificate, TextEncoding::Utf16LittleEndian);
  ASSERT_TRUE(credentialPassword);
  // Has to be in place before the client names this id, since the daemon gets the administrator's
  // name and password from the server.
  server.localSecurity().setCredential(kCredentialId, kAdministrator, *credentialPassword);
  auto daemon = startDaemon();

  // Operation 4: the service account, hidden, an administrator, its password stored.
  const auto provisioned = client({"service-account", kCredentialId});
  ASSERT_EQ(provisioned.standardOutput, "true\n") << daemonLog() << coreLog();
  const auto passwd = readText(accounts() / "etc/passwd");
  std::smatch line;
  // The full name is empty and the shell is /usr/bin/false, so the account cannot be used for an
  // interactive login. The group in the expression is the user id, kept for the check after the
  // second provisioning.
  ASSERT_TRUE(std::regex_search(passwd, line,
                                std::regex("_dravik:x:(\\d+):\\d+::/var/empty:/usr/bin/false\n")))
      << passwd;
  const auto userId = std::stoi(line[1].str());
  // Both bounds belong to the range: 501 and 599 pass, 500 and 600 do not.
  EXPECT_TRUE(userId >= 501 && userId <= 599) << userId;
  // The new member is appended to the row, so zvfxadmin has to be still there in front of it.
  EXPECT_NE(readText(accounts() / "etc/group").find("sudo:x:27:zvfxadmin,_dravik"),
            std::string::npos);
  // AccountsService leaves users marked as system accounts out of the login screen's list, which
  // is what makes the account hidden.
  EXPECT_NE(readText(accounts() / "var/lib/AccountsService/users/_dravik")
                .find("[User]\nSystemAccount=true\n"),
            std::string::npos);
  // This process asks the core daemon itself, which is why the test binary is on the trusted list.
  // The result has two layers: a failed call, and a call that succeeded but found no row; the
  // assertion below tells them apart.
  const auto stored =
      RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core())
          .withValueCompletion<std::optional<std::string>>([](auto& proxy, auto completion) {
            proxy.call(&CoreXPCProtocol::encryptedClientPassword,
                       *Uuid::parse("13B284DD-9673-4F13-B4AE-F5BF428DB3C3"), completion);
          })
          .get();
  ASSERT_TRUE(stored && *stored) << (stored ? "no row" : stored.error().description);
  const auto servicePassword =
      SecurityUtilities::decrypt(**stored, *agentCertificate, *agentKey, TextEncoding::Utf8);
  ASSERT_TRUE(servicePassword);
  EXPECT_EQ(servicePassword->size(), 14u);
  // Ties the two ends together: the password kept by the core daemon has to be the one set on the
  // account.
  EXPECT_TRUE(accountFiles.checkPassword("_dravik", *servicePassword, true));

  // Operation 3 with authority: the password the server was told is the one set, and the event
  // carries it encrypted for the server with the change id.
  const std::vector<std::string> randomize{"randomize-password", kPolicyId,
                                           "PasswordLength=16",  "RequireChangeAuthorization=true",
                                           "UseLowerCase=true",  "UseUpperCase=true",
                                           "UseSymbols=true",    "UseNumbers=true"};
  auto forUser = randomize;
  forUser.push_back(std::string("AccountName=") + kUser);
  EXPECT_EQ(client(forUser).standardOutput, "no error\n") << daemonLog();
  const auto changes = server.localSecurity().passwordChanges();
  // Asserted, because front() on an empty list would be undefined.
  ASSERT_EQ(changes.size(), 1u);
  const auto& newPassword = changes.front().password;
  // The length asked for with PasswordLength=16.
  EXPECT_EQ(newPassword.size(), 16u);
  EXPECT_TRUE(accountFiles.checkPassword(kUser, newPassword, false));
  // The old password must fail as well; otherwise a check that accepts anything would pass the
  // line above.
  EXPECT_FALSE(accountFiles.checkPassword(kUser, kUserPassword, false));
  ASSERT_TRUE(testing_support::eventually([this] { return spooledEvents().size() == 1; }, 30s));
  const auto event = readText(spooledEvents().front());
  std::smatch row;
  // The first group is the encrypted password in c2, the second the change id in c5. The raw
  // string needs its re delimiter because the expression itself contains a parenthesis followed by
  // a quote, which would end a plain one.
  ASSERT_TRUE(std::regex_search(
      event, row, std::regex(R"re(c2="([^"]+)"\s+c3="6CE8CBD2[^"]*"\s+c4="0"\s+c5="([^"]+)")re")))
      << event;
  // The server decrypts the value with its own key, so a password encrypted for anyone else would
  // not come out equal.
  EXPECT_EQ(server.localSecurity().decrypt(row[1].str()), newPassword);
  EXPECT_EQ(row[2].str(), changes.front().changeId);

  // A refused change changes nothing and reports nothing; the service account is refused by
  // name in any case and by its relative identifier.
  const auto shadowBefore = readText(accounts() / "etc/shadow");
  // With status 403 the server refuses the change. The daemon has to give up before it touches the
  // account, which the comparison of etc/shadow below shows.
  server.injectFault("/Agent/lss/v1/passwordchanges",
                     {.kind = devserver::Fault::Kind::Status, .status = 403});
  const std::string updateFailed =
      "error LocalSecurityXPCInterface.Error 1: The password was not updated.\n";
  EXPECT_EQ(client(forUser).standardOutput, updateFailed);
  // Cleared before the next requests, so that their refusals come from the daemon and not from the
  // server.
  server.clearFaults();
  auto byName = randomize;
  byName.push_back("AccountName=_DRAVIK");
  EXPECT_EQ(client(byName).standardOutput, updateFailed);
  // A manager in this process, over the same files, supplies the relative identifier that the
  // client has to send.
  auto manager = localsecurity::MacLocalAccountManager::make(
      *SystemConfig::make(), serviceAccount_,
      std::make_shared<platform::AccountFileChanges>(accounts()), accounts());
  ASSERT_TRUE(manager);
  const auto serviceUser = (*manager)->localUserAccount("_dravik");
  ASSERT_TRUE(serviceUser);
  auto byRelativeId = randomize;
  byRelativeId.push_back("RelativeId=" + std::to_string(serviceUser->relativeId()));
  EXPECT_EQ(client(byRelativeId).standardOutput, updateFailed);
  // One comparison covers all three refusals: the file has to be the same, byte for byte, as
  // before the first of them.
  EXPECT_EQ(readText(accounts() / "etc/shadow"), shadowBefore);
  EXPECT_EQ(server.localSecurity().passwordChanges().size(), 1u);
  EXPECT_EQ(spooledEvents().size(), 1u);

  // A second provisioning repairs the account and keeps its user id.
  EXPECT_EQ(client({"service-account", kCredentialId}).standardOutput, "true\n");
  // The colon after the number matters: without it, user id 501 would also match a row with 5010.
  EXPECT_NE(readText(accounts() / "etc/passwd").find("_dravik:x:" + std::to_string(userId) + ":"),
            std::string::npos);

  // No password reached a log.
  const auto logs = daemonLog() + readText(root_ / "/var/log/velmora/zvcored.log");
  for (const auto& secret : {std::string(kAdministratorPassword), *servicePassword, newPassword})
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a password in the logs";
  EXPECT_EQ(testing_support::machineAccountFiles(), machineBefore);
}
