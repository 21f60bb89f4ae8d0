// Provisioning users and groups on fixture account files with the real shadow tools, the real
// account manager, the development server for passwords and change authority, and just-in-time
// files written by the enforcement service's own writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/events/EventTransport.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/provision/ProvisionSecurityCommand.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/tests/ProvisioningFixture.h"
#include "localsecurity/tests/ProvisioningItems.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AccountFixtures.h"

using namespace zv;
using namespace zv::localsecurity;
using namespace localsecurity_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string instead of a
// failure, so the comparisons after it are what notice a missing file.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the line for one account or group without its line break, or "" when there is none. The
// start anchor and the colon keep "zvpjit" from matching the line of "zvpjit2". The name goes into
// the pattern unescaped, so pass only names without regex characters.
std::string lineOf(const std::string& text, const std::string& name) {
  std::smatch found;
  if (std::regex_search(text, found, std::regex("(^|\n)(" + name + ":[^\n]*)"))) return found[2];
  return {};
}

class ProvisionSecurityTest : public LocalSecurityTest {
 protected:
  // The order matters: the server must run before its base URL can go into the configuration, and
  // the configuration must exist before the transport is made from it. The account files are
  // written before the directory service and the manager are pointed at them.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing account files with the shadow tools needs root";
    LocalSecurityTest::SetUp();
    // Taken before any tool runs, so that TearDown can show that the account files of the machine
    // itself were left alone.
    machineBefore_ = testing_support::machineAccountFiles();
    fs::remove_all(accounts());
    writeProvisioningAccounts(accounts());

    auto started = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver"});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                   readText(root_ / "/var/lib/devserver/pki/dev-ca.pem"));
    testing_support::writeFile(agentPath("agentconfiguration.json"),
                               std::string(R"({"agentId": ")") + events_test::kAgentId +
                                   R"(", "platformId": ")" + kPlatformId + R"(", "baseUrl": ")" +
                                   server_->baseUrl() + R"("})");
    configuration_ =
        std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
    auto transport = EventTransport::make(*configuration_);
    ASSERT_TRUE(transport);
    eventTransport_ = *transport;

    // The same constant is hashed into the shadow line of _dravik by writeProvisioningAccounts, so
    // the password held here matches the account on file.
    serviceAccount_->storedPassword = kServicePassword;
    serviceAccount_->setValid(true);
    // Every shadow tool runs through the recording runner, membership changes too.
    const platform::AccountToolRun recorded = [this](const std::vector<std::string>& arguments,
                                                     const platform::CommandOptions& options) {
      // Records the arguments first and then really runs the tool, so a failing call is recorded
      // too. The lambda captures the fixture, so whatever holds it may be used only while the
      // fixture lives.
      toolRuns_.push_back(arguments);
      return platform::runCommand(arguments, options);
    };
    // The directory service and the manager's change object work on the same folder with the same
    // runner. Lookups therefore see what the tools wrote, and toolRuns_ gathers the calls from
    // both.
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts(), recorded));
    auto manager = MacLocalAccountManager::make(
        *SystemConfig::make(), serviceAccount_,
        std::make_shared<platform::AccountFileChanges>(accounts(), 60s, recorded), accounts());
    ASSERT_TRUE(manager);
    manager_ = *manager;
    // The encryptor is built on the server's own certificate, which is why eventPassword() can
    // later open the password in an event with the server's key.
    const auto der = base64Decode(server_->serverCertificateBase64());
    ASSERT_TRUE(der);
    auto certificate = Certificate::make(*der);
    ASSERT_TRUE(certificate);
    encryptor_ = std::make_shared<MacWebEncryptor>(std::move(*certificate));
  }

  // GoogleTest calls TearDown even when SetUp skipped. Without root, machineBefore_ was never
  // filled, so the comparison is made only for root.
  void TearDown() override {
    if (::geteuid() == 0) {
      EXPECT_EQ(testing_support::machineAccountFiles(), machineBefore_);
    }
    LocalSecurityTest::TearDown();
  }

  fs::path jitFile() const { return agentPath("JIT/jit.db"); }

  // Builds a new command for every run. Runs share only the fixture's objects, such as the store,
  // the manager and the transport, so a second run starts from what is on disk and in those
  // objects.
  std::unique_ptr<ProvisionSecurityCommand> command() {
    auto made = ProvisionSecurityCommand::make(
        {*configuration_, eventTransport_, store_, manager_, serviceAccount_, journal_},
        *Uuid::parse(kPolicyId), encryptor_, jitFile());
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  // Provisions through the command frame; the one event it spooled, or "".
  std::string provision(const std::vector<std::string>& users,
                        const std::vector<std::string>& groups, bool* changed = nullptr) {
    // Events of earlier runs are deleted first, so whatever is spooled afterwards belongs to this
    // run and the limit of one event can be checked.
    for (const auto& old : spooledEvents()) fs::remove(old);
    auto provisioning = command();
    bool answer = false;
    // The result of the command frame is handed to settle(), and the spool is read only after
    // that. The lambda also keeps the plain answer of provision() for the caller.
    provisioning->settle(provisioning->invoke(
        std::nullopt, [&] { return answer = provisioning->provision(users, groups); }));
    if (changed) *changed = answer;
    const auto events = spooledEvents();
    EXPECT_LE(events.size(), 1u);
    return events.empty() ? "" : readText(events.front());
  }

  // Encrypts for the agent's certificate as UTF-16LE text, the form in which the test cases put a
  // password into the local store or on the server.
  std::string encryptedForAgent(const std::string& password) const {
    auto encrypted = SecurityUtilities::encrypt(password, *configuration_->agentCertificate(),
                                                TextEncoding::Utf16LittleEndian);
    EXPECT_TRUE(encrypted);
    return encrypted ? *encrypted : "";
  }

  // The password the event carries for the server, decrypted with the server's key.
  std::optional<std::string> eventPassword(const std::string& event) const {
    std::smatch row;
    // The row is recognised by a c2 value followed, after white space only, by a c3 that begins
    // with these digits. The captured c2 is the encrypted password. An event without such a row
    // gives nullopt, which tests use to show that no password was sent.
    if (!std::regex_search(event, row, std::regex(R"re(c2="([^"]+)"\s+c3="6CE8CBD2)re")))
      return std::nullopt;
    return server_->localSecurity().decrypt(row[1].str());
  }

  // Counts over everything the server has received since it started, so a caller that wants one
  // run's requests must subtract an earlier count. The closing slash keeps requests to
  // "passwordchanges" out of the count.
  std::size_t passwordRequests() const {
    std::size_t count = 0;
    for (const auto& request : server_->requests())
      if (request.path.find("/lss/v1/passwords/") != std::string::npos) ++count;
    return count;
  }

  // The tools run, each as its name and the arguments after the account root.
  std::vector<std::string> toolsRun() const {
    std::vector<std::string> runs;
    for (const auto& arguments : toolRuns_) {
      std::string run = fs::path(arguments.at(0)).filename().string();
      // Index 0 is the tool and the next two arguments give the account root, so the text starts
      // at index 3. A call ending in "-a", "zvpx2", "--", "zvdevs" becomes "gpasswd -a zvpx2 --
      // zvdevs", free of the temporary folder's path.
      for (std::size_t index = 3; index < arguments.size(); ++index) run += " " + arguments[index];
      runs.push_back(run);
    }
    return runs;
  }

  // Checks against the fixture's account files through a change object of its own, made without
  // the recording runner, so the check adds nothing to toolRuns_.
  bool hasPassword(const std::string& name, const std::string& password) {
    return platform::AccountFileChanges(accounts()).checkPassword(name, password, false);
  }

  std::vector<std::string> machineBefore_;
  std::unique_ptr<devserver::DevServer> server_;
  // Shared with each command, so a test can plant entries before a run and inspect them
  // afterwards.
  std::shared_ptr<MemoryPasswordStore> store_ = std::make_shared<MemoryPasswordStore>();
  std::shared_ptr<MacLocalAccountManager> manager_;
  std::shared_ptr<const WebEncryptor> encryptor_;
  // Grows over all runs of a test. A test that compares the calls of one run must clear it first
  // or make its comparison after the first run.
  std::vector<std::vector<std::string>> toolRuns_;
  testing_support::LogCapture log_;
};

// Follows a new user's password through its possible sources: a stored one whose hash matches the
// item, then the server, then a random one. Randomization options in the item go ahead of the
// server, and an empty hash rules out both store and server. Each case then compares the password
// in the event with the one that really opens the account.
TEST_F(ProvisionSecurityTest, ANewUsersPasswordComesFromTheFirstSourceThatHasOne) {
  struct Case {
    std::string name;
    std::string hash;
    std::optional<MemoryPasswordStore::Entry> stored;
    std::optional<std::string> served;  // encrypted for the agent, or garbage
    bool storeRefuses;
    std::optional<int> randomLength;
    // The password expected, or its length when it is random.
    std::optional<std::string> password;
    // Compared only when no fixed password is expected, and left 0 otherwise.
    std::size_t length;
    std::size_t serverCalls;
    // Empty means the store is not examined after the run, not that it must lack an entry.
    std::optional<std::string> storedHashAfter;
    std::string logLine;
  };
  // With "hash-1" on both sides the stored password is used and the server is not called. With
  // "hash-old" against "hash-2" the server is called once and its answer replaces the entry. The
  // "zvnbroken" answer cannot be decrypted, so a random password of 12 characters is set, yet the
  // entry is stored under "hash-3". A store that refuses the entry does not stop the served
  // password from being used.
  const std::vector<Case> cases{
      {"zvnstore", "hash-1", MemoryPasswordStore::Entry{"hash-1", encryptedForAgent("St0re-pass!")},
       std::nullopt, false, std::nullopt, "St0re-pass!", 0, 0, "hash-1",
       "Password hash for managed account 'zvnstore' was found in local store"},
      {"zvnserver", "hash-2", MemoryPasswordStore::Entry{"hash-old", encryptedForAgent("0ld")},
       encryptedForAgent("Serv3r-pass!"), false, std::nullopt, "Serv3r-pass!", 0, 1, "hash-2",
       "Using the provided password."},
      {"zvnbroken", "hash-3", std::nullopt, "bm90IGVuY3J5cHRlZA==", false, std::nullopt,
       std::nullopt, 12, 1, "hash-3",
       "There was not a provided password or initial randomization options"},
      {"zvnempty", "", std::nullopt, encryptedForAgent("Unused-1"), false, std::nullopt,
       std::nullopt, 12, 0, std::nullopt,
       "There was not a provided password or initial randomization options"},
      {"zvnoptions", "hash-5", std::nullopt, std::nullopt, false, 20, std::nullopt, 20, 0,
       std::nullopt, "Using a random password given the options in the contract"},
      {"zvnnocache", "hash-6", std::nullopt, encryptedForAgent("N0-cache!"), true, std::nullopt,
       "N0-cache!", 0, 1, std::nullopt,
       "The client password store did not keep the password of zvnnocache; going on."},
      // No server password ("null"): random.
      {"zvnnull", "hash-7", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, 12, 1,
       std::nullopt, "Could not request the password of zvnnull"},
  };
  int item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 10 keeps the suffix at two digits, which fills the last group of the identifier
    // to 12 characters. Each case needs its own identifier because passwords set on the server
    // stay there for the rest of the test.
    const auto itemId = "0E0A0030-7C1D-4E2B-9A55-0000000000" + std::to_string(10 + item++);
    // The store is shared by all cases, so its entries, counter and refusal switch are set anew
    // each time.
    store_->entries.clear();
    store_->questions = 0;
    store_->refuseToStore = c.storeRefuses;
    if (c.stored) store_->entries[itemId] = *c.stored;
    if (c.served) server_->localSecurity().setPassword(itemId, *c.served);
    const auto callsBefore = passwordRequests();

    bool changed = false;
    const auto event = provision({userItemXml({.itemId = itemId,
                                               .accountName = c.name,
                                               .fullName = "Provisioned " + c.name,
                                               .passwordHash = c.hash,
                                               .randomLength = c.randomLength})},
                                 {}, &changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(lineOf(readText(accounts() / "etc/passwd"), c.name), "");
    EXPECT_EQ(passwordRequests() - callsBefore, c.serverCalls);
    // An empty hash gives nothing to compare, so the store must not even be asked.
    if (c.hash.empty()) {
      EXPECT_EQ(store_->questions, 0);
    }
    // Every case must send a password. For a random one the event is the only place the test can
    // learn it, and it is then checked against the account's hash.
    const auto sent = eventPassword(event);
    ASSERT_TRUE(sent) << event;
    if (c.password) {
      EXPECT_EQ(*sent, *c.password);
    } else {
      EXPECT_EQ(sent->size(), c.length);
    }
    EXPECT_TRUE(hasPassword(c.name, *sent));
    if (c.storedHashAfter) {
      ASSERT_TRUE(store_->entries.contains(itemId));
      EXPECT_EQ(store_->entries[itemId].hash, *c.storedHashAfter);
      if (c.served) {
        // The store keeps the served text exactly as it came, still encrypted for the agent, and
        // not a newly encrypted copy.
        EXPECT_EQ(store_->entries[itemId].encrypted, *c.served);
      }
    }
    EXPECT_TRUE(log_->contains(c.logLine)) << c.logLine;
    EXPECT_TRUE(log_->contains("Changes were made to user " + c.name + ". Inventorying..."));
  }
  // No password reached a log line.
  for (const auto& line : log_->lines())
    for (const auto* secret : {"St0re-pass!", "Serv3r-pass!", "N0-cache!"})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

// The account is created before its password is set, so a refused password leaves a locked account
// behind. That still counts as a change and is reported, but the event has no password row.
TEST_F(ProvisionSecurityTest, AnAccountThatGetsNoPasswordStaysLockedAndNothingIsRecorded) {
  // The server refuses every change authority: no random password can be set.
  server_->injectFault("/Agent/lss/v1/passwordchanges",
                       {.kind = devserver::Fault::Kind::Status, .status = 403});
  bool changed = false;
  const auto event = provision(
      {userItemXml({.itemId = "0E0A0031-7C1D-4E2B-9A55-000000000001", .accountName = "zvnlocked"})},
      {}, &changed);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(eventPassword(event));
  EXPECT_NE(event.find("zvnlocked"), std::string::npos);
  // A password field that starts with "!" matches no password, which is how the shadow file marks
  // a locked account.
  EXPECT_TRUE(lineOf(readText(accounts() / "etc/shadow"), "zvnlocked").starts_with("zvnlocked:!"));
  EXPECT_TRUE(log_->contains("User zvnlocked got no initial password and stays locked."));
  // Locked is not disabled: the account reads as enabled.
  EXPECT_EQ(manager_->localUserAccount("zvnlocked")->flags(), AccountFlags::enabledUser());
}

// Covers accounts that already exist: which one is picked, which fields change, and that an event
// is sent exactly when something changed.
TEST_F(ProvisionSecurityTest, ExistingUsersAreChangedUnderTheirOwnNames) {
  // The relative identifier is taken from the manager, so the case below holds however the manager
  // derives it from the user ID.
  const auto ridHolder = manager_->localUserAccount("zvprid");
  ASSERT_TRUE(ridHolder);
  struct Case {
    std::string label;
    UserItem item;
    bool changed;
    std::string account;     // whose lines are checked
    std::string passwdLine;  // "" when unchanged
    bool disabled;
    std::string logLine;
  };
  // The disable bit has the value 2. 515 is 512 + 2 + 1 and disables the account. -2147483134 read
  // as 32 unsigned bits is 0x80000202, which has the bit as well. 66049 is 65536 + 512 + 1,
  // without it, so an enabled account stays as it is although other bits differ. A comma or line
  // break in a full name is refused, as it would break the fields or lines of passwd.
  const std::vector<Case> cases{
      {"full name and disabled",
       {.accountName = "zvpold", .fullName = "New Name", .flags = 515},
       true,
       "zvpold",
       "zvpold:x:1200:1200:New Name:/home/zvpold:/bin/bash",
       true,
       "Changes were made to user zvpold. Inventorying..."},
      {"by relative identifier under another name",
       {.accountName = "zvpother",
        .relativeId = ridHolder->relativeId(),
        .fullName = "Found",
        .flags = 515},
       true,
       "zvprid",
       "zvprid:x:1201:1201:Found:/home/zvprid:/bin/bash",
       true,
       "Changes were made to user zvprid. Inventorying..."},
      {"negative flags are a 32-bit pattern",
       {.accountName = "zvpneg", .flags = -2147483134},
       true,
       "zvpneg",
       "",
       true,
       "Changes were made to user zvpneg. Inventorying..."},
      {"flags differing in other bits",
       {.accountName = "zvpm2", .flags = 66049},
       false,
       "zvpm2",
       "",
       false,
       "Not changing account enabled/disabled status."},
      {"a full name with a comma",
       {.accountName = "zvpm1", .fullName = "Doe, Jane"},
       false,
       "zvpm1",
       "",
       false,
       "Unable to update full name for user zvpm1: a full name cannot hold"},
      {"a full name with a line break",
       {.accountName = "zvpx1", .fullName = "Jane\nDoe"},
       false,
       "zvpx1",
       "",
       false,
       "Unable to update full name for user zvpx1: a full name cannot hold"},
      {"nothing to change",
       {.accountName = "zvpx2"},
       false,
       "zvpx2",
       "",
       false,
       "No changes made to user zvpx2"},
  };
  int item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto user = c.item;
    user.itemId = "0E0A0032-7C1D-4E2B-9A55-0000000000" + std::to_string(10 + item++);
    const auto passwdBefore = readText(accounts() / "etc/passwd");
    bool changed = false;
    const auto event = provision({userItemXml(user)}, {}, &changed);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(event.empty(), !c.changed);
    const auto passwd = readText(accounts() / "etc/passwd");
    // An empty passwdLine stands for "same as before the run". The negative flags case needs this:
    // the account becomes disabled while its passwd line stays the same.
    EXPECT_EQ(lineOf(passwd, c.account),
              c.passwdLine.empty() ? lineOf(passwdBefore, c.account) : c.passwdLine);
    // The item that names zvpother finds zvprid by relative identifier. It must neither rename
    // that account nor create a second one.
    EXPECT_EQ(lineOf(passwd, "zvpother"), "");
    EXPECT_EQ(manager_->localUserAccount(c.account)->flags().contains(AccountFlags::accountDisable),
              c.disabled);
    // Existing users keep their passwords, so none may appear in an event.
    EXPECT_FALSE(eventPassword(event));
    EXPECT_TRUE(log_->contains(c.logLine)) << c.logLine;
  }
}

// Each of these items must be refused before anything is touched: no tool runs, no password is
// looked up, and passwd and shadow stay the same byte for byte.
TEST_F(ProvisionSecurityTest, RefusedUsersTouchNothing) {
  struct Case {
    UserItem item;
    std::string error;
  };
  // The service account is recognised whatever the case of its name. An unknown relative
  // identifier is an error and does not lead to a new account. "-x" would read as an option to a
  // tool, while a colon or line break would split a passwd record; the line break is logged as
  // "\n" in escaped form.
  const std::vector<Case> cases{
      {{.accountName = "_DRAVIK"},
       "Error provisioning user _DRAVIK: The well-known service account \"_dravik\" cannot be "
       "provisioned."},
      {{.accountName = "zvnorid", .relativeId = 999999},
       "Error provisioning user zvnorid: No user account with relative ID 999999 was found."},
      {{.accountName = "-x"},
       "Error provisioning user -x: The user account \"-x\" could not be created."},
      {{.accountName = "a:b"},
       "Error provisioning user a:b: The user account \"a:b\" could not be created."},
      {{.accountName = "a\nb"},
       "Error provisioning user a\\nb: The user account \"a\\nb\" could not be created."},
  };
  const auto passwd = readText(accounts() / "etc/passwd");
  const auto shadow = readText(accounts() / "etc/shadow");
  int item = 0;
  for (const auto& c : cases) {
    auto user = c.item;
    user.itemId = "0E0A0033-7C1D-4E2B-9A55-0000000000" + std::to_string(10 + item++);
    // Starts as true so that the false checked below must have come from the run.
    bool changed = true;
    EXPECT_EQ(provision({userItemXml(user)}, {}, &changed), "");
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log_->contains(c.error)) << c.error;
  }
  EXPECT_TRUE(toolRuns_.empty());
  EXPECT_EQ(readText(accounts() / "etc/passwd"), passwd);
  EXPECT_EQ(readText(accounts() / "etc/shadow"), shadow);
  EXPECT_EQ(passwordRequests(), 0u);
  EXPECT_EQ(store_->questions, 0);
}

// Runs one group with exact membership and one found by relative identifier, both with members
// held by just-in-time grants. Afterwards the files, the log and the exact tool calls must agree.
TEST_F(ProvisionSecurityTest, AGroupKeepsItsJustInTimeMembersAndItsIncludedOnes) {
  {
    // The block ends the writer's life before the database is read for comparison and before the
    // command uses it. The grant for zvpjit names zvdevs and protects it there. The grant for
    // zvpjit2 names zvprint, so it gives no protection in zvdevs.
    auto writer = qel::QELJITDatabase::create(jitFile());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->addManagedEntry("zvpjit", 4100, "zvdevs", 0, 0));
    ASSERT_TRUE(writer->addManagedEntry("zvpjit2", 4101, "zvprint", 1, 0));
    ASSERT_TRUE(writer->addManagedEntry("zvpadm", 4102, "admin", 1, 0));
  }
  const auto jitBytes = readText(jitFile());
  // A name in parentheses is taken as a pattern, so "(^zvpx)" includes zvpx1, already a member,
  // and zvpx2, which has to be added. The built-in identifier 500 matches no account and is only
  // logged.
  const GroupItem developers{.itemId = "0E0A0034-7C1D-4E2B-9A55-000000000001",
                             .accountName = "zvdevs",
                             .exactMembership = true,
                             .includeBuiltin = {500},
                             .include = {{"zvpm1"}, {"(^zvpx)"}},
                             .exclude = {{"zvpm2"}},
                             .ignore = {{"zvpign"}}};
  // The administrators group by its relative identifier: its "admin" grant holds zvpadm.
  const GroupItem administrators{.itemId = "0E0A0034-7C1D-4E2B-9A55-000000000002",
                                 .accountName = "Administrators",
                                 .relativeId = 544,
                                 .exclude = {{"zvpadm"}}};
  bool changed = false;
  const auto event =
      provision({}, {groupItemXml(developers), groupItemXml(administrators)}, &changed);
  EXPECT_TRUE(changed);
  const auto group = readText(accounts() / "etc/group");
  // From zvpm1, zvpm2, zvpjit, zvpjit2 and zvpx1, the exclusion drops zvpm2 and exact membership
  // drops zvpjit2. The grant keeps zvpjit, and zvpx2 is added.
  EXPECT_EQ(lineOf(group, "zvdevs"), "zvdevs:x:1300:zvpm1,zvpjit,zvpx1,zvpx2");
  EXPECT_EQ(lineOf(group, "sudo"), "sudo:x:27:_dravik,zvpadm");
  // zvpprim belongs to zvdevs only through its primary group. Its removal is logged as an error,
  // but the account stays unchanged and the rest of the group is still processed.
  EXPECT_EQ(lineOf(readText(accounts() / "etc/passwd"), "zvpprim"),
            "zvpprim:x:1218:1300::/home/zvpprim:/bin/bash");
  for (const auto* line :
       {"No user account matching [RID 500] could be found, continuing...",
        "Found 2 user accounts matching regex (^zvpx)",
        "Included user zvpx2 is not a member of the group and will be added.",
        "User 'zvpjit' is being managed by JIT group membership for group 'zvdevs'; user will not "
        "be removed.",
        "Removing member zvpjit2 from group zvdevs because the group specified exact membership "
        "and it wasn't explicitly included.",
        "Removing member zvpm2 from group zvdevs because it was explicitly excluded.",
        "Error removing member zvpprim from group zvdevs: ",
        "User 'zvpadm' is being managed by JIT group membership for group 'sudo'",
        "No changes made to group sudo.", "Changes were made to group zvdevs. Inventorying..."})
    EXPECT_TRUE(log_->contains(line)) << line;
  EXPECT_NE(event.find("zvdevs"), std::string::npos);
  // Provisioning may only read the grants, so the database must be the same byte for byte.
  EXPECT_EQ(readText(jitFile()), jitBytes);
  // The held members and the one whose primary group this is never reach the group tool.
  EXPECT_EQ(toolsRun(),
            (std::vector<std::string>{"gpasswd -a zvpx2 -- zvdevs", "gpasswd -d zvpjit2 -- zvdevs",
                                      "gpasswd -d zvpm2 -- zvdevs"}));

  // The same request again changes nothing and sends nothing.
  const auto groupBefore = readText(accounts() / "etc/group");
  // The held members and zvpprim are still not as the items ask, but since nothing can be done
  // about them they must not count as a change on each run.
  EXPECT_EQ(provision({}, {groupItemXml(developers), groupItemXml(administrators)}, &changed), "");
  EXPECT_FALSE(changed);
  EXPECT_EQ(readText(accounts() / "etc/group"), groupBefore);
}

// When the wanted membership cannot be worked out or fully added, the removals must not start.
// Otherwise exact membership would drop people because of an incomplete list.
TEST_F(ProvisionSecurityTest, AGroupThatCannotBeTrustedLosesNoMember) {
  struct Case {
    std::string label;
    GroupItem item;
    // Runs after the account files are rebuilt, so it can damage them for its own case only.
    std::function<void()> prepare;
    std::string error;
    std::string zvdevsAfter;
    std::vector<std::string> toolsRun;
  };
  const auto devsBefore = "zvdevs:x:1300:zvpm1,zvpm2,zvpjit,zvpjit2,zvpx1";
  // In the failed addition zvpold is added first, then "zvp,bad" fails without a tool call, since
  // a comma separates members in the group file. The first addition stays, zvpm2 and the other
  // members are not removed, and the run answers false without an event.
  const std::vector<Case> cases{
      {"unknown relative identifier",
       {.accountName = "zvnone", .relativeId = 4242, .include = {{"zvpm1"}}},
       [] {},
       "Error provisioning group \"zvnone\": No group account with relative ID 4242 was found.",
       devsBefore},
      {"unsafe name",
       {.accountName = "-x", .include = {{"zvpm1"}}},
       [] {},
       "Error provisioning group \"-x\": The group account \"-x\" could not be created.",
       devsBefore},
      {"a failed addition",
       {.accountName = "zvdevs", .exactMembership = true, .include = {{"zvpold"}, {"zvp,bad"}}},
       [this] {
         // The account has to exist, so that the name is found and the failure comes from adding
         // it.
         std::ofstream(accounts() / "etc/passwd", std::ios::app)
             << "zvp,bad:x:1230:1230::/home/zvpbad:/bin/bash\n";
       },
       "Error provisioning group \"zvdevs\": ",
       devsBefore + std::string(",zvpold"),
       {"gpasswd -a zvpold -- zvdevs"}},
      {"an unreadable user list",
       {.accountName = "zvdevs", .exactMembership = true},
       [this] {
         // A directory in place of passwd makes reading fail even for root, whom file permissions
         // would not stop.
         fs::rename(accounts() / "etc/passwd", accounts() / "etc/passwd.away");
         fs::create_directory(accounts() / "etc/passwd");
       },
       "Error provisioning group \"zvdevs\": The local user accounts could not be read",
       devsBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the previous case, including the directory that may stand where passwd belongs.
    fs::remove_all(accounts());
    writeProvisioningAccounts(accounts());
    c.prepare();
    toolRuns_.clear();
    auto item = c.item;
    item.itemId = "0E0A0035-7C1D-4E2B-9A55-000000000001";
    bool changed = true;
    EXPECT_EQ(provision({}, {groupItemXml(item)}, &changed), "");
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log_->contains(c.error)) << c.error;
    EXPECT_EQ(lineOf(readText(accounts() / "etc/group"), "zvdevs"), c.zvdevsAfter);
    EXPECT_EQ(lineOf(readText(accounts() / "etc/group"), "zvnone"), "");
    EXPECT_EQ(toolsRun(), c.toolsRun);
  }
}

// A pattern that runs out of time counts as matching nobody: the group stays empty, no event is
// sent, and the run returns within the bound below.
TEST_F(ProvisionSecurityTest, ACatastrophicPatternEndsAtItsTimeLimit) {
  // The "!" after 40 letters keeps "$" from matching, so a backtracking matcher tries every way to
  // split the letters into runs. For 40 letters that is 2^39 ways from the first position alone.
  std::ofstream(accounts() / "etc/passwd", std::ios::app)
      << std::string(40, 'a') + "!:x:1240:1240::/home/zvpa:/bin/bash\n";
  const GroupItem item{.itemId = "0E0A0036-7C1D-4E2B-9A55-000000000001",
                       .accountName = "zvprint",
                       .include = {{"((a+)+$)"}}};
  const auto start = std::chrono::steady_clock::now();
  bool changed = true;
  EXPECT_EQ(provision({}, {groupItemXml(item)}, &changed), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log_->contains("ran out of time"));
  EXPECT_TRUE(log_->contains("No user account matching regex ((a+)+$) could be found"));
  EXPECT_EQ(lineOf(readText(accounts() / "etc/group"), "zvprint"), "zvprint:x:1301:");
}

}  // namespace
