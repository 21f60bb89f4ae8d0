// Operations 2, 5 and 6 through the built zvlocalsecurityd as a child process, with the real
// core daemon keeping client passwords, the development server answering password and change
// authority requests, and fixture account files changed by the shadow tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/tests/ProvisioningFixture.h"
#include "localsecurity/tests/ProvisioningItems.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/Locations.h"

using namespace zv;
using namespace localsecurity_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace provision_process_test {

// Runs one provisioning request from end to end and compares the results with golden copies. The
// fixture starts the development server, the core daemon and then the local security daemon, with
// the daemons working on a test root; the test drives them through a client program and reads back
// account files, logs and spooled events. Three items get their password from different places:
// kept by the core daemon, held by the server, or drawn at random. A second identical request must
// change nothing, and two single-item requests follow.
constexpr const char* kCredentialId = "5A0F6A8E-4C1B-4F0E-9E37-0D3C2B1A0F12";
constexpr const char* kStoredItem = "0E0A0040-7C1D-4E2B-9A55-000000000001";
constexpr const char* kServedItem = "0E0A0040-7C1D-4E2B-9A55-000000000002";
constexpr const char* kRandomItem = "0E0A0040-7C1D-4E2B-9A55-000000000003";

// A file that cannot be opened reads as an empty string, so the log helpers can be used before a
// daemon has written anything.
std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The account files with what differs between runs masked: password hashes and change days in
// the shadow file, and the service account's own user id.
std::string masked(const fs::path& accounts, const std::string& file) {
  auto text = fileText(accounts / "etc" / file);
  // In a line such as ada:x:19787:0: the second and third fields are replaced and the rest is
  // kept. The multiline option lets a match start at every line, and leaving newlines out of the
  // character sets keeps it within one.
  if (file == "shadow")
    text =
        std::regex_replace(text, std::regex("^([^:\n]+):([^:\n]*):[0-9]*:", std::regex::multiline),
                           "$1:<hash>:<day>:");
  return std::regex_replace(text, std::regex("_dravik:x:[0-9]+:[0-9]+:"), "_dravik:x:<id>:<id>:");
}

class ProvisionProcessTest : public LocalSecurityTest {
 protected:
  void SetUp() override {
    // The skips return before the base setup. TearDown runs even then, so it must cope with
    // members that were never filled, such as an empty machineBefore_.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "changing account files with the shadow tools needs root";
    LocalSecurityTest::SetUp();
    // Taken before anything is started, as the reference that TearDown compares with to show that
    // the machine's own accounts were not touched.
    machineBefore_ = testing_support::machineAccountFiles();
    fs::remove_all(accounts());
    writeProvisioningAccounts(accounts(), false);

    server_ = startTrustedServer();
    ASSERT_TRUE(server_);
    // The debug level is set before the daemon starts, so that the later search for passwords
    // covers its more detailed log too.
    writeRootOwned("/etc/velmora/log-levels", "com.velmora.zv.localsecurity debug\n");
    core_ = startCoreDaemon(ZV_ZVCORED,
                            {ZV_LOCALSECURITY_TEST_CLIENT, ZV_ZVCORED, ZV_ZVLOCALSECURITYD});
    ASSERT_TRUE(core_);
    auto agentCertificate =
        SecurityUtilities::certificateFromPemFile(agentPath("Certificates/SelfSigned.cer"));
    ASSERT_TRUE(agentCertificate);
    agentCertificate_ = std::move(*agentCertificate);
    daemon_ = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVLOCALSECURITYD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    // The entry under the service's name is taken as the sign that the daemon can be called;
    // without the wait the first client run could come too early.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          return fs::exists(root_ /
                            ("/var/run/velmora/" + MachServiceName::localSecurity().rawValue));
        },
        30s));
  }

  void TearDown() override {
    // The processes are let go before the comparison, in the reverse order of their start, so that
    // neither is still at work when the files are read.
    daemon_.reset();
    core_.reset();
    if (::geteuid() == 0 && !machineBefore_.empty()) {
      EXPECT_EQ(testing_support::machineAccountFiles(), machineBefore_);
    }
    LocalSecurityTest::TearDown();
  }

  fs::path coreLog() const { return root_ / "/var/log/velmora/zvcored.log"; }
  std::string daemonLog() const {
    return fileText(root_ / "/var/log/velmora/zvlocalsecurityd.log");
  }

  // The text is encoded as UTF-16 little endian and encrypted with the agent's certificate, so
  // SetUp must have loaded that first. A failure is recorded and gives an empty string.
  std::string encryptedForAgent(const std::string& text) const {
    auto encrypted =
        SecurityUtilities::encrypt(text, *agentCertificate_, TextEncoding::Utf16LittleEndian);
    EXPECT_TRUE(encrypted);
    return encrypted ? *encrypted : "";
  }

  platform::CommandResult client(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), ZV_LOCALSECURITY_TEST_CLIENT);
    return runInRoot(arguments, 120s);
  }

  std::vector<std::string> machineBefore_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<testing_support::ChildProcess> core_;
  std::unique_ptr<testing_support::ChildProcess> daemon_;
  std::optional<Certificate> agentCertificate_;
};

TEST_F(ProvisionProcessTest, OneRequestProvisionsUsersAndAGroupAndTheSameRequestChangesNothing) {
  // The service account first: full names are changed with its credentials.
  server_->localSecurity().setCredential(kCredentialId, "zvpadm",
                                         encryptedForAgent(kProvisioningAdminPassword));
  ASSERT_EQ(client({"service-account", kCredentialId}).standardOutput, "true\n") << daemonLog();

  // One password kept by the core daemon under the contract's hash, one held by the server.
  const auto stored =
      RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core())
          .withValueCompletion<bool>([&](auto& proxy, auto completion) {
            // The item id and hash given here are the same as in the first user item below, which
            // ties that item to this password.
            proxy.call(&CoreXPCProtocol::addEncryptedClientPassword, *Uuid::parse(kStoredItem),
                       std::string("hash-stored"), encryptedForAgent("St0red-Pa55!"), completion);
          })
          .get();
  ASSERT_TRUE(stored && *stored);
  server_->localSecurity().setPassword(kServedItem, encryptedForAgent("Serv3d-Pa55!"));
  {
    // The block closes the database before the request runs. The first entry makes zvpjit a
    // managed member of zvdevs, so the exact membership asked for below must not remove it.
    auto writer = qel::QELJITDatabase::create(agentPath("JIT/jit.db"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->addManagedEntry("zvpjit", 4100, "zvdevs", 0, 0));
    ASSERT_TRUE(writer->addManagedEntry("zvpjit2", 4101, "zvprint", 1, 0));
  }

  std::vector<std::string> request{"provision-security", kPolicyId};
  const auto add = [&](const char* kind, const std::string& xml) {
    request.push_back(kind);
    request.push_back(xml);
  };
  add("user", userItemXml({.itemId = kStoredItem,
                           .accountName = "zvnstore",
                           .fullName = "Stored Password",
                           .passwordHash = "hash-stored"}));
  add("user", userItemXml({.itemId = kServedItem,
                           .accountName = "zvnserver",
                           .fullName = "Served Password",
                           .passwordHash = "hash-served"}));
  add("user", userItemXml({.itemId = kRandomItem,
                           .accountName = "zvnrandom",
                           .fullName = "Random Password",
                           .passwordHash = "hash-random",
                           .randomLength = 16}));
  add("user", userItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000004",
                           .accountName = "zvpold",
                           .fullName = "Old Name",
                           .flags = 515}));
  add("user", userItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000005",
                           .accountName = "zvpother",
                           .relativeId = 1000 + 2 * 1201,
                           .fullName = "Found By Rid"}));
  // As a 32-bit pattern this is 80000202 in hexadecimal: the top bit makes the number negative and
  // the low bits hold 514. The item checks that signed flag values are accepted.
  add("user", userItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000006",
                           .accountName = "zvpneg",
                           .flags = -2147483134}));
  // The group follows the users in the request, and it includes zvnstore, an account that the
  // first item creates in this same request.
  add("group", groupItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000007",
                             .accountName = "zvdevs",
                             .exactMembership = true,
                             .includeBuiltin = {500},
                             .include = {{"zvpm1"}, {"(^zvpx)"}, {"zvnstore"}},
                             .exclude = {{"zvpm2"}},
                             .ignore = {{"zvpign"}}}));
  // Counted here because preparing the service account may already have added password changes on
  // the server.
  const auto passwordChangesBefore = server_->localSecurity().passwordChanges().size();
  EXPECT_EQ(client(request).standardOutput, "no error\n") << daemonLog();

  // The account files as the golden copies have them.
  const auto golden = testing_support::sourceDirectory() / "localsecurity/tests/golden";
  for (const auto* file : {"passwd", "group", "shadow"})
    EXPECT_EQ(masked(accounts(), file), fileText(golden / (std::string("provisioned-") + file)))
        << file;

  // One event, signed, carrying the three new passwords for the server.
  ASSERT_TRUE(testing_support::eventually([this] { return spooledEvents().size() == 1; }, 30s))
      << daemonLog();
  const auto event = fileText(spooledEvents().front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), event));
  std::vector<std::string> sent;
  // Picks the c2 value that stands before a c3 starting with 6CE8CBD2, so that other rows do not
  // match. The first capture is the encrypted text.
  const std::regex row(R"re(c2="([^"]+)"\s+c3="6CE8CBD2)re");
  for (auto it = std::sregex_iterator(event.begin(), event.end(), row);
       it != std::sregex_iterator(); ++it) {
    // Two of these passwords were encrypted for the agent, yet the server can decrypt them here,
    // so they were encrypted anew for the server on the way.
    const auto password = server_->localSecurity().decrypt((*it)[1].str());
    ASSERT_TRUE(password);
    sent.push_back(*password);
  }
  ASSERT_EQ(sent.size(), 3u) << event;
  EXPECT_EQ(sent[0], "St0red-Pa55!");
  EXPECT_EQ(sent[1], "Serv3d-Pa55!");
  EXPECT_EQ(sent[2].size(), 16u);
  // The event as the golden copy has it, with this machine's names and identifier, and what
  // differs between runs (encrypted passwords, change dates, the new accounts' identifiers).
  platform::setMachineFactsForTesting(nullptr);
  // The test's own machine facts are dropped first: the daemon ran as a separate process and wrote
  // the real machine's names and identifier, which must be looked up here to be replaced.
  const auto system = SystemConfig::make();
  const auto machine = AccountSecurityIdentifiers::machineIdentifier();
  ASSERT_TRUE(system && machine);
  auto body = events_test::canonicalBody(
      event, {{machine->stringValue(), "S-1-5-21-3016947428-1268300298-597470489"},
              {"<name>" + system->hostname() + "\\", "<name>testhost\\"},
              {"c1=\"" + system->computerNameValue() + "\"", "c1=\"Test Machine\""}});
  body = std::regex_replace(body, std::regex(R"re(c2="[^"]+"(\s+c3="6CE8CBD2))re"),
                            "c2=\"<encrypted>\"$1");
  body = std::regex_replace(body, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z?)"), "<time>");
  EXPECT_EQ(body, fileText(golden / "provisioned-event.xml"));

  platform::AccountFileChanges check(accounts());
  // Ties the report to the accounts: each password sent to the server must be the one now set in
  // the account files.
  EXPECT_TRUE(check.checkPassword("zvnstore", sent[0], false));
  EXPECT_TRUE(check.checkPassword("zvnserver", sent[1], false));
  EXPECT_TRUE(check.checkPassword("zvnrandom", sent[2], false));
  // The random password was authorized by the server: the password it was told is the one set.
  const auto changes = server_->localSecurity().passwordChanges();
  // There is just one change, because the stored and the served password needed no authorization
  // from the server.
  ASSERT_EQ(changes.size(), passwordChangesBefore + 1);
  EXPECT_EQ(changes.back().password, sent[2]);
  // A member that cannot be removed is logged as an error, while the request as a whole still
  // answered "no error" above.
  for (const auto* line : {"User 'zvpjit' is being managed by JIT group membership for group "
                           "'zvdevs'; user will not be removed.",
                           "Error removing member zvpprim from group zvdevs: ",
                           "Provision local user command completed and will send a report"})
    EXPECT_NE(daemonLog().find(line), std::string::npos) << line;

  // The same request again: no file changes, no server call, no event.
  std::map<std::string, std::string> before;
  // The shadow file is compared unmasked here, so setting even the same password again would show
  // if it gave a new hash or day.
  for (const auto* file : {"passwd", "group", "shadow", "gshadow"})
    before[file] = fileText(accounts() / "etc" / file);
  const auto requestsBefore = server_->requests().size();
  EXPECT_EQ(client(request).standardOutput, "no error\n");
  for (const auto& [file, text] : before)
    EXPECT_EQ(fileText(accounts() / "etc" / file), text) << file;
  // The item with a random password is in this request too, so an unchanged count also shows that
  // no new one was sent for authorization.
  EXPECT_EQ(server_->requests().size(), requestsBefore);
  EXPECT_EQ(spooledEvents().size(), 1u);
  EXPECT_NE(daemonLog().find("Provision local user command completed and will not send a report"),
            std::string::npos);

  // Operations 5 and 6 reach the same command.
  EXPECT_EQ(client({"provision-user", kPolicyId,
                    userItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000008",
                                 .accountName = "zvpm2",
                                 .flags = 515})})
                .standardOutput,
            "no error\n");
  EXPECT_EQ(client({"provision-group", kPolicyId,
                    groupItemXml({.itemId = "0E0A0040-7C1D-4E2B-9A55-000000000009",
                                  .accountName = "zvprint",
                                  .include = {{"zvpm2"}}})})
                .standardOutput,
            "no error\n");
  EXPECT_NE(fileText(accounts() / "etc/group").find("zvprint:x:1301:zvpm2"), std::string::npos);
  // One event comes from the first request and one from each of the two single-item requests; the
  // repeated request added none.
  EXPECT_TRUE(testing_support::eventually([this] { return spooledEvents().size() == 3; }, 30s));

  const auto logs = daemonLog() + fileText(coreLog());
  for (const auto& secret : std::vector<std::string>{"St0red-Pa55!", "Serv3d-Pa55!", sent[2],
                                                     kProvisioningAdminPassword})
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a password in the logs";
}

}  // namespace provision_process_test
