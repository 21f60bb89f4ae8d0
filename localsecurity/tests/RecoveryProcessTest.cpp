// What the built zvlocalsecurityd leaves when it is killed (SIGKILL, at the start and at the end
// of an account tool's run, before and after the spool write), when its spool cannot be written
// and when an account tool half succeeds: no account with a password nobody knows, no account
// locked that the server was told has a password, account files whole. Also the bounds of a
// randomized password's length and the callers it takes. The account tools change only fixture
// files; the daemon is traced by zvlocalsecurity_kill_tracer, not by a hook of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/tests/ProvisioningItems.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"

using namespace zv;
using namespace localsecurity_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace recovery_process_test {

constexpr const char* kUser = "zvfxuser";
constexpr const char* kOldPassword = "Old-Pa55 w0rd";
constexpr int kGroups = 8;
constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kGpasswd = "/usr/bin/gpasswd";
const std::string kUpdateFailed =
    "error LocalSecurityXPCInterface.Error 1: The password was not updated.\n";

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string groupName(int number) { return "zvkg" + std::to_string(number); }

// root, the user with a known password, and groups with no member.
void writeFixtureAccounts(const fs::path& folder) {
  std::string group = "root:x:0:\nusers:x:100:\nzvfxuser:x:1101:\n";
  std::string gshadow = "root:*::\nusers:!::\nzvfxuser:!::\n";
  for (int number = 1; number <= kGroups; ++number) {
    group += groupName(number) + ":x:" + std::to_string(1300 + number) + ":\n";
    gshadow += groupName(number) + ":!::\n";
  }
  testing_support::writeFile(folder / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "zvfxuser:x:1101:1101:User:/home/zvfxuser:/bin/bash\n");
  testing_support::writeFile(
      folder / "etc/shadow",
      "root:*:19000:0:99999:7:::\nzvfxuser:" + testing_support::yescryptHash(kOldPassword) +
          ":19000:0:99999:7:::\n");
  ::chmod((folder / "etc/shadow").c_str(), 0640);
  testing_support::writeFile(folder / "etc/group", group);
  testing_support::writeFile(folder / "etc/gshadow", gshadow);
  ::chmod((folder / "etc/gshadow").c_str(), 0640);
  fs::create_directories(folder / "home");
}

// What the events in the spool tell the server: the passwords each user was given, and the
// groups reported with members.
struct ServerKnowledge {
  std::map<std::string, std::vector<std::string>> passwords;
  std::set<std::string> groupsWithMembers;
  std::set<std::string> eventIds;
};

class RecoveryProcessTest : public LocalSecurityTest {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "changing account files with the shadow tools needs root";
    LocalSecurityTest::SetUp();
    machineBefore_ = testing_support::machineAccountFiles();
    fs::remove_all(accounts());
    writeFixtureAccounts(accounts());

    server_ = startTrustedServer();
    ASSERT_TRUE(server_);
    writeRootOwned(
        platform::CodeRequirement::kTrustedProgramsFile,
        fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_LOCALSECURITY_TEST_CLIENT + "\n");
    writeRootOwned("/etc/velmora/log-levels", "com.velmora.zv.localsecurity debug\n");
  }

  void TearDown() override {
    daemon_.reset();
    if (!machineBefore_.empty()) {
      EXPECT_EQ(testing_support::machineAccountFiles(), machineBefore_);
    }
    LocalSecurityTest::TearDown();
  }

  fs::path socket() const {
    return root_ / ("/var/run/velmora/" + MachServiceName::localSecurity().rawValue);
  }
  std::string daemonLog() const {
    return fileText(root_ / "/var/log/velmora/zvlocalsecurityd.log");
  }

  // The daemon, or the tracer with the daemon under it; a socket a killed daemon left is
  // removed first, so the wait is for the new one.
  std::unique_ptr<testing_support::ChildProcess> start(std::vector<std::string> command = {}) {
    fs::remove(socket());
    command.push_back(ZV_ZVLOCALSECURITYD);
    auto process = std::make_unique<testing_support::ChildProcess>(
        command, std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    EXPECT_TRUE(testing_support::eventually([this] { return fs::exists(socket()); }, 60s))
        << daemonLog() << process->standardError();
    return process;
  }
  void startDaemon() {
    daemon_.reset();
    daemon_ = start();
  }

  platform::CommandResult client(std::vector<std::string> arguments,
                                 std::vector<std::string> prefix = {}) const {
    arguments.insert(arguments.begin(), ZV_LOCALSECURITY_TEST_CLIENT);
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    return runInRoot(arguments, 120s);
  }

  std::vector<fs::path> journalReports() const {
    std::vector<fs::path> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(journalFolder(), error))
      if (entry.path().string().ends_with(".report.json")) reports.push_back(entry.path());
    return reports;
  }
  bool recordedAsUnfinished(const std::string& name) const {
    return fileText(journalFolder() / "created-users.json").find('"' + name + '"') !=
           std::string::npos;
  }

  fs::path uploadedFolder() const { return root_ / "/uploaded"; }
  // The events the server has or will have: those still in the spool and those "uploaded".
  ServerKnowledge serverKnowledge() const {
    ServerKnowledge known;
    for (const auto& folder : {readyFolder(), uploadedFolder()}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (!name.ends_with(".evt.xml")) continue;
        known.eventIds.insert(name.substr(0, 36));
        const auto text = fileText(entry.path());
        static const std::regex resource(
            R"(<resourceItem ref="\d+">\s*<name>[^<\\]*\\([^<]+)</name>)");
        static const std::regex password(R"re(c2="([^"]+)"\s+c3="6CE8CBD2)re");
        auto it = std::sregex_iterator(text.begin(), text.end(), resource);
        for (; it != std::sregex_iterator(); ++it) {
          const auto start = static_cast<std::size_t>(it->position());
          const auto end = text.find("</resourceItem>", start);
          const auto block = text.substr(start, end - start);
          const auto account = (*it)[1].str();
          std::smatch row;
          if (std::regex_search(block, row, password))
            if (auto clear = server_->localSecurity().decrypt(row[1].str()))
              known.passwords[account].push_back(*clear);
          if (block.find("<parentResourceAssociations>") != std::string::npos &&
              block.find("<resourceAssociation ") != std::string::npos)
            known.groupsWithMembers.insert(account);
        }
      }
    }
    return known;
  }

  std::string storedPassword(const std::string& name) const {
    std::smatch line;
    const auto shadow = fileText(accounts() / "etc/shadow");
    if (std::regex_search(shadow, line, std::regex("(^|\n)" + name + ":([^:\n]*):")))
      return line[2];
    return {};
  }
  // The password of the candidates that the account has now.
  std::optional<std::string> passwordAmong(const std::string& name,
                                           const std::vector<std::string>& candidates) const {
    platform::AccountFileChanges files(accounts());
    for (const auto& candidate : candidates)
      if (files.checkPassword(name, candidate, false)) return candidate;
    return std::nullopt;
  }

  // Every line of every account file has its fields, and no tool left a lock.
  void expectWholeAccountFiles() const {
    for (const auto& [file, fields] : std::map<std::string, std::size_t>{
             {"passwd", 7}, {"shadow", 9}, {"group", 4}, {"gshadow", 4}}) {
      std::istringstream lines(fileText(accounts() / "etc" / file));
      for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(line, ':')) + 1, fields)
            << file << ": " << line;
      EXPECT_FALSE(fs::exists(accounts() / "etc" / (file + ".lock"))) << file;
    }
  }

  std::vector<std::string> machineBefore_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<testing_support::ChildProcess> daemon_;
};

// One row of the table: a request, and the kill points it goes through.
enum class Work { randomize, randomizeWithAuthority, provisionUser, provisionGroup };

struct KillPoint {
  std::string point;      // exec, exit, rename or renamed (zvlocalsecurity_kill_tracer)
  std::string what;       // the tool, or "spool" for the spool's folder
  bool uploaded = false;  // the spooled event was taken by the uploader before the restart
};

struct Row {
  std::string name;
  Work work;
  std::vector<KillPoint> points;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class KillAtEachStepTest : public RecoveryProcessTest, public ::testing::WithParamInterface<Row> {
 protected:
  std::vector<std::string> request(int round) const {
    const auto policy = std::string(kPolicyId);
    switch (GetParam().work) {
      case Work::randomize:
      case Work::randomizeWithAuthority:
        return {"randomize-password",
                policy,
                std::string("AccountName=") + kUser,
                "PasswordLength=16",
                "UseLowerCase=true",
                "UseUpperCase=true",
                "UseNumbers=true",
                "UseSymbols=true",
                std::string("RequireChangeAuthorization=") +
                    (GetParam().work == Work::randomize ? "false" : "true")};
      case Work::provisionUser:
        return {
            "provision-user", policy,
            userItemXml({.itemId = "0E0A0060-7C1D-4E2B-9A55-00000000000" + std::to_string(round),
                         .accountName = newUser(round),
                         .randomLength = 16,
                         .randomNeedsAuthorization = false})};
      case Work::provisionGroup:
        return {
            "provision-group", policy,
            groupItemXml({.itemId = "0E0A0061-7C1D-4E2B-9A55-00000000000" + std::to_string(round),
                          .accountName = groupName(round),
                          .include = {{kUser}}})};
    }
    return {};
  }
  static std::string newUser(int round) { return "zvkuser" + std::to_string(round); }
  bool provisions() const {
    return GetParam().work == Work::provisionUser || GetParam().work == Work::provisionGroup;
  }
};

TEST_P(KillAtEachStepTest, NoPasswordNobodyKnowsAndEveryChangeReported) {
  const auto probe = platform::runCommand({ZV_LOCALSECURITY_KILL_TRACER, "exec", "/usr/bin/true",
                                           "1", "--", "/usr/bin/env", "/usr/bin/true"});
  if (!probe || !probe->exitedWith(0))
    GTEST_SKIP() << "ptrace is not allowed here: "
                 << (probe ? probe->standardOutput + probe->standardError : probe.error());

  std::string currentPassword = kOldPassword;
  int round = 0;
  for (const auto& kill : GetParam().points) {
    ++round;
    SCOPED_TRACE(kill.point + " " + kill.what + (kill.uploaded ? " (uploaded)" : ""));
    const auto what = kill.what == "spool" ? readyFolder().string() : kill.what;
    fs::create_directories(readyFolder());
    {
      auto traced = start({ZV_LOCALSECURITY_KILL_TRACER, kill.point, what, "1", "--"});
      client(request(round));
      const auto status = traced->wait(60s);
      ASSERT_TRUE(status) << "the tracer did not end";
      const auto said = traced->readLine(1s).value_or("");
      ASSERT_TRUE(said.starts_with("killed: ")) << said << "\n" << daemonLog();
      if (kill.uploaded) {
        // The uploader took the event before the restart: the daemon cannot see it.
        std::smatch spooled;
        ASSERT_TRUE(std::regex_search(said, spooled, std::regex(R"(([0-9A-F-]{36})\.evt\.xml)")));
        fs::create_directories(uploadedFolder());
        const auto name = spooled[1].str() + ".evt.xml";
        fs::rename(readyFolder() / name, uploadedFolder() / name);
        ASSERT_FALSE(journalReports().empty()) << "killed before the record was cleared";
        startDaemon();
        ASSERT_TRUE(
            testing_support::eventually([&] { return fs::exists(readyFolder() / name); }, 60s))
            << "the same event again\n"
            << daemonLog();
      }
    }
    if (!kill.uploaded) startDaemon();
    ASSERT_TRUE(testing_support::eventually([&] { return journalReports().empty(); }, 60s))
        << daemonLog();
    // The next request of provisioning finishes what the kill left.
    if (provisions()) {
      EXPECT_EQ(client(request(round)).standardOutput, "no error\n");
    }
    daemon_.reset();

    expectWholeAccountFiles();
    const auto known = serverKnowledge();
    switch (GetParam().work) {
      case Work::randomize:
      case Work::randomizeWithAuthority: {
        // The password the account has is the one it had or one the server was sent; a new
        // one only once an event carried it.
        const auto reported = known.passwords.contains(kUser) ? known.passwords.at(kUser)
                                                              : std::vector<std::string>{};
        auto candidates = reported;
        candidates.push_back(currentPassword);
        const auto now = passwordAmong(kUser, candidates);
        ASSERT_TRUE(now) << "a password nobody knows\n" << daemonLog();
        EXPECT_TRUE(*now == currentPassword || std::ranges::count(reported, *now) > 0);
        currentPassword = *now;
        break;
      }
      case Work::provisionUser: {
        const auto user = newUser(round);
        ASSERT_TRUE(known.passwords.contains(user)) << "no event with its password\n"
                                                    << daemonLog();
        EXPECT_TRUE(passwordAmong(user, known.passwords.at(user)))
            << "a password the server was not told\n"
            << daemonLog();
        EXPECT_FALSE(storedPassword(user).starts_with("!")) << "locked";
        EXPECT_FALSE(recordedAsUnfinished(user));
        break;
      }
      case Work::provisionGroup: {
        const auto group = fileText(accounts() / "etc/group");
        EXPECT_NE(group.find(groupName(round) + ":x:" + std::to_string(1300 + round) + ":" + kUser),
                  std::string::npos)
            << group;
        EXPECT_TRUE(known.groupsWithMembers.contains(groupName(round)))
            << "the change was never reported\n"
            << daemonLog();
        break;
      }
    }
  }
  EXPECT_NE(daemonLog().find("after a restart"), std::string::npos) << daemonLog();
}

const std::vector<KillPoint> kToolAndSpoolPoints(const char* tool) {
  return {{"exec", tool},
          {"exit", tool},
          {"rename", "spool"},
          {"renamed", "spool"},
          {"renamed", "spool", true}};
}

INSTANTIATE_TEST_SUITE_P(Recovery, KillAtEachStepTest,
                         ::testing::Values(Row{"RandomizationWithoutAuthority", Work::randomize,
                                               kToolAndSpoolPoints(kChpasswd)},
                                           Row{"RandomizationWithAuthority",
                                               Work::randomizeWithAuthority,
                                               kToolAndSpoolPoints(kChpasswd)},
                                           Row{"UserProvisioning",
                                               Work::provisionUser,
                                               {{"exec", kUseradd},
                                                {"exit", kUseradd},
                                                {"exec", kChpasswd},
                                                {"exit", kChpasswd},
                                                {"rename", "spool"},
                                                {"renamed", "spool"},
                                                {"renamed", "spool", true}}},
                                           Row{"GroupProvisioning", Work::provisionGroup,
                                               kToolAndSpoolPoints(kGpasswd)}),
                         [](const auto& info) { return info.param.name; });

// The service account's provisioning, killed at each step of making the account or changing its
// password: after the next start the account opens with the password the core daemon holds, or
// is locked without one, and no event is sent. The real core daemon keeps the password.
class ServiceAccountKillTest : public RecoveryProcessTest {
 protected:
  static constexpr const char* kAdministrator = "zvfxadmin";
  static constexpr const char* kAdministratorPassword = "Admin-Pa55 w0rd";
  static constexpr const char* kCredentialId = "5A0F6A8E-4C1B-4F0E-9E37-0D3C2B1A0F11";
  static constexpr const char* kServiceAccount = "_dravik";

  void SetUp() override {
    RecoveryProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core_ = startCoreDaemon(ZV_ZVCORED,
                            {ZV_LOCALSECURITY_TEST_CLIENT, ZV_ZVCORED, ZV_ZVLOCALSECURITYD});
    ASSERT_TRUE(core_);
    // The agent's certificate as the core daemon left it at its start.
    auto certificate =
        SecurityUtilities::certificateFromPemFile(agentPath("Certificates/SelfSigned.cer"));
    auto key = SecurityUtilities::privateKeyFromPemFile(agentPath("Certificates/SelfSigned.pem"));
    ASSERT_TRUE(certificate && key);
    agentCertificate_ = std::move(*certificate);
    agentKey_ = std::move(*key);
    const auto credentialPassword = SecurityUtilities::encrypt(
        kAdministratorPassword, *agentCertificate_, TextEncoding::Utf16LittleEndian);
    ASSERT_TRUE(credentialPassword);
    server_->localSecurity().setCredential(kCredentialId, kAdministrator, *credentialPassword);
  }

  void TearDown() override {
    core_.reset();
    RecoveryProcessTest::TearDown();
  }

  // The fixture accounts with an administrator, and no service account.
  void resetAccounts() const {
    writeFixtureAccounts(accounts());
    const auto append = [this](const std::string& file, const std::string& lines) {
      std::ofstream(accounts() / "etc" / file, std::ios::app) << lines;
    };
    append("passwd", "zvfxadmin:x:1100:1100:Admin:/home/zvfxadmin:/bin/bash\n");
    append("group", "sudo:x:27:zvfxadmin\nzvfxadmin:x:1100:\n");
    append("gshadow", "sudo:*::zvfxadmin\nzvfxadmin:!::\n");
    append("shadow", std::string("zvfxadmin:") +
                         testing_support::yescryptHash(kAdministratorPassword) +
                         ":19000:0:99999:7:::\n");
  }

  // The service account's password the core daemon holds, if any.
  std::optional<std::string> heldByCore() const {
    const auto stored =
        RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core())
            .withValueCompletion<std::optional<std::string>>([](auto& proxy, auto completion) {
              proxy.call(&CoreXPCProtocol::encryptedClientPassword,
                         *Uuid::parse("13B284DD-9673-4F13-B4AE-F5BF428DB3C3"), completion);
            })
            .get();
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().description);
    if (!stored || !*stored) return std::nullopt;
    auto clear =
        SecurityUtilities::decrypt(**stored, *agentCertificate_, *agentKey_, TextEncoding::Utf8);
    EXPECT_TRUE(clear);
    return clear ? std::optional<std::string>(*clear) : std::nullopt;
  }

  // Nobody is left with a password only the machine has: the account opens with the core
  // daemon's password, is locked without a hash, or was never made.
  bool accountIsKnownOrLocked() const {
    if (fileText(accounts() / "etc/passwd").find("\n_dravik:") == std::string::npos) return true;
    const auto stored = storedPassword(kServiceAccount);
    if (stored == "!" || stored == "*") return true;
    const auto held = heldByCore();
    return held && passwordAmong(kServiceAccount, {*held}).has_value();
  }

  std::unique_ptr<testing_support::ChildProcess> core_;
  std::optional<Certificate> agentCertificate_;
  std::optional<PrivateKey> agentKey_;
};

TEST_F(ServiceAccountKillTest, NoKillLeavesAPasswordTheCoreDaemonDoesNotHold) {
  const auto probe = platform::runCommand({ZV_LOCALSECURITY_KILL_TRACER, "exec", "/usr/bin/true",
                                           "1", "--", "/usr/bin/env", "/usr/bin/true"});
  if (!probe || !probe->exitedWith(0))
    GTEST_SKIP() << "ptrace is not allowed here: "
                 << (probe ? probe->standardOutput + probe->standardError : probe.error());
  struct Kill {
    std::string point;
    std::string what;
    int n;
    bool accountExists;  // a service account provisioned before, its password with the core
  };
  const auto journal = journalFolder().string();
  const std::vector<Kill> kills{
      {"renamed", journal, 1, false},  // recorded, nothing made yet
      {"exit", kUseradd, 1, false},    // made, before its first password
      {"exit", kChpasswd, 1, false},   // made with a password nobody keeps
      {"exec", kChpasswd, 2, false},   // its own password about to be set
      {"exit", kChpasswd, 2, false},   // set, not yet with the core daemon
      // The core daemon refuses a traced caller, so the traced daemon's own store fails and it
      // puts the old password back: killed before the record goes.
      {"unlink", journal, 1, false},
      {"exec", kChpasswd, 1, true},
      {"exit", kChpasswd, 1, true},
      {"unlink", journal, 1, true},
  };
  std::size_t lost = 0;
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.point + " " + kill.what + " " + std::to_string(kill.n) +
                 (kill.accountExists ? " (repaired)" : " (made)"));
    resetAccounts();
    if (kill.accountExists) {
      startDaemon();
      ASSERT_EQ(client({"service-account", kCredentialId}).standardOutput, "true\n") << daemonLog();
      daemon_.reset();
    }
    {
      auto traced = start(
          {ZV_LOCALSECURITY_KILL_TRACER, kill.point, kill.what, std::to_string(kill.n), "--"});
      client({"service-account", kCredentialId});
      ASSERT_TRUE(traced->wait(60s)) << "the tracer did not end";
      const auto said = traced->readLine(1s).value_or("");
      ASSERT_TRUE(said.starts_with("killed: ")) << said << "\n" << daemonLog();
    }
    startDaemon();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !fs::exists(journalFolder() / "service-account-password.json"); }, 60s))
        << daemonLog();
    daemon_.reset();
    expectWholeAccountFiles();
    if (!accountIsKnownOrLocked()) {
      ++lost;
      ADD_FAILURE() << "a password the core daemon does not hold: "
                    << storedPassword(kServiceAccount) << "\n"
                    << daemonLog();
    }
    EXPECT_TRUE(spooledEvents().empty()) << "an event was sent";
  }
  std::cout << "service account kills: " << kills.size() << ", passwords the core daemon does not "
            << "hold: " << lost << std::endl;
  EXPECT_NE(daemonLog().find("is stored with the core daemon."), std::string::npos) << daemonLog();

  // The next request provisions it whole.
  startDaemon();
  EXPECT_EQ(client({"service-account", kCredentialId}).standardOutput, "true\n") << daemonLog();
  const auto held = heldByCore();
  ASSERT_TRUE(held);
  EXPECT_TRUE(passwordAmong(kServiceAccount, {*held}));
  EXPECT_TRUE(spooledEvents().empty());
}

// The spool on a full file system: the change is undone and the request fails.
TEST_F(RecoveryProcessTest, AFullSpoolAnswersUpdateFailedAndKeepsTheOldPassword) {
  const auto transfer = agentPath("Transfer");
  fs::create_directories(transfer);
  if (::mount("tmpfs", transfer.c_str(), "tmpfs", MS_NODEV, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{transfer};
  fs::create_directories(readyFolder());
  {
    std::ofstream filler(transfer / "filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  startDaemon();
  const std::vector<std::string> randomize{
      "randomize-password", kPolicyId,           std::string("AccountName=") + kUser,
      "PasswordLength=16",  "UseLowerCase=true", "UseNumbers=true"};
  EXPECT_EQ(client(randomize).standardOutput, kUpdateFailed) << daemonLog();
  EXPECT_TRUE(passwordAmong(kUser, {kOldPassword})) << "the old password is not back";
  EXPECT_TRUE(journalReports().empty());
  EXPECT_NE(daemonLog().find("The password change of zvfxuser was not reported; its old password "
                             "was put back."),
            std::string::npos)
      << daemonLog();

  // With room again, the same request changes it.
  fs::remove(transfer / "filler");
  EXPECT_EQ(client(randomize).standardOutput, "no error\n") << daemonLog();
  const auto known = serverKnowledge();
  ASSERT_EQ(known.passwords.count(kUser), 1u);
  EXPECT_TRUE(passwordAmong(kUser, known.passwords.at(kUser)));
}

// useradd wrote the account and then failed to make its home: the next request finishes it.
TEST_F(RecoveryProcessTest, AUserWhoseHomeCannotBeMadeIsFinishedByTheNextRequest) {
  fs::remove_all(accounts() / "home");
  testing_support::writeFile(accounts() / "home", "not a folder");
  startDaemon();
  const auto request =
      std::vector<std::string>{"provision-user", kPolicyId,
                               userItemXml({.itemId = "0E0A0062-7C1D-4E2B-9A55-000000000001",
                                            .accountName = "zvkhome",
                                            .randomLength = 16,
                                            .randomNeedsAuthorization = false})};
  EXPECT_EQ(client(request).standardOutput, "no error\n");
  EXPECT_NE(fileText(accounts() / "etc/passwd").find("zvkhome:"), std::string::npos);
  EXPECT_TRUE(storedPassword("zvkhome").starts_with("!"));
  EXPECT_TRUE(recordedAsUnfinished("zvkhome"));
  EXPECT_NE(daemonLog().find("The local user zvkhome was made but not finished; the next request "
                             "finishes it."),
            std::string::npos)
      << daemonLog();
  EXPECT_FALSE(serverKnowledge().passwords.contains("zvkhome"));

  fs::remove(accounts() / "home");
  fs::create_directories(accounts() / "home");
  EXPECT_EQ(client(request).standardOutput, "no error\n");
  EXPECT_NE(daemonLog().find("Finishing the local user zvkhome"), std::string::npos) << daemonLog();
  const auto known = serverKnowledge();
  ASSERT_TRUE(known.passwords.contains("zvkhome")) << daemonLog();
  EXPECT_TRUE(passwordAmong("zvkhome", known.passwords.at("zvkhome")));
  EXPECT_FALSE(recordedAsUnfinished("zvkhome"));
  expectWholeAccountFiles();
}

// The length is bounded by what the machine can store (libcrypt, and so chpasswd, refuses 512
// characters or more), before the server is asked; a huge one neither ends nor holds the daemon.
TEST_F(RecoveryProcessTest, APasswordLengthTheMachineCannotStoreIsRefusedBeforeTheServerIsAsked) {
  startDaemon();
  struct Case {
    std::string length;
    std::string classes;
    std::string reply;  // the end of the reply
    std::string line;   // the line that says why, for a change refused
  };
  const std::string allClasses =
      "UseLowerCase=true UseUpperCase=true UseNumbers=true UseSymbols=true";
  const std::vector<Case> cases{
      {"0", allClasses, "Value must be greater than zero.\n", ""},
      {"1", allClasses, kUpdateFailed,
       "Couldn't generate password: Invalid argument to generateRandomPassword: The password "
       "length must be at least the number of selected character classes."},
      {"1", "UseNumbers=true", "no error\n", ""},
      // The most the server's 2048-bit key carries as UTF-16 under RSA-OAEP with SHA-1: (2048 / 8
      // - 42) / 2 characters.
      {"107", allClasses, "no error\n", ""},
      {"108", allClasses, kUpdateFailed, "Couldn't encrypt password: "},
      // Storable, but more than the server's 2048-bit key carries as UTF-16.
      {"511", allClasses, kUpdateFailed, "Couldn't encrypt password: "},
      {"512", allClasses, kUpdateFailed,
       "Couldn't generate password: A password of 512 characters is longer than the 511 this "
       "machine can store."},
      {"2147483648", allClasses, kUpdateFailed,
       "Couldn't generate password: A password of 2147483648 characters is longer than the 511 "
       "this machine can store."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length + " " + c.classes);
    std::vector<std::string> arguments{
        "randomize-password", kPolicyId, std::string("AccountName=") + kUser,
        "PasswordLength=" + c.length, "RequireChangeAuthorization=true"};
    std::istringstream words(c.classes);
    for (std::string word; words >> word;) arguments.push_back(word);
    const auto changesBefore = server_->localSecurity().passwordChanges().size();
    const auto stored = storedPassword(kUser);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client(arguments).standardOutput.ends_with(c.reply)) << daemonLog();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    const auto changes = server_->localSecurity().passwordChanges();
    if (c.reply != "no error\n") {
      EXPECT_EQ(changes.size(), changesBefore) << "the server was asked";
      EXPECT_EQ(storedPassword(kUser), stored);
      EXPECT_NE(daemonLog().find(c.line), std::string::npos) << c.line;
      continue;
    }
    ASSERT_EQ(changes.size(), changesBefore + 1);
    EXPECT_EQ(changes.back().password.size(), std::stoul(c.length));
    EXPECT_TRUE(passwordAmong(kUser, {changes.back().password}));
  }
  EXPECT_EQ(daemonLog().find("A password of 511 characters"), std::string::npos);
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");

  // The bound is this machine's: 511 characters are stored and checked, 512 refused.
  platform::AccountFileChanges files(accounts());
  EXPECT_EQ(files.maximumPasswordLength(), 511u);
  const std::string longest(511, 'a');
  ASSERT_TRUE(files.setPassword(kUser, longest));
  EXPECT_TRUE(files.checkPassword(kUser, longest, false));
  EXPECT_FALSE(files.setPassword(kUser, std::string(512, 'a')));
  EXPECT_TRUE(files.checkPassword(kUser, longest, false));
}

// It creates users and changes passwords and administrators: only root's agent programs may ask.
TEST_F(RecoveryProcessTest, ACallerThatIsNotRootIsRefused) {
  const auto setpriv = platform::findProgram("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  // Nobody must be able to walk to the socket to be judged at all.
  ::chmod(root_.path().c_str(), 0755);
  startDaemon();
  EXPECT_EQ(client({"version"}).standardOutput, "1.0.0\n");
  const auto refused =
      client({"version"}, {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_TRUE(refused.exitedWith(1)) << refused.standardOutput << refused.standardError;
  EXPECT_TRUE(testing_support::eventually(
      [this] { return daemonLog().find("runs as uid 65534, not as uid 0.") != std::string::npos; },
      30s))
      << daemonLog();
}

}  // namespace recovery_process_test
