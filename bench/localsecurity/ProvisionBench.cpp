// A group provisioning that changes nothing, against its own baseline, in the same run, rounds
// alternating so that a noisy machine hurts both alike:
//
// - the provisioning: the daemon's command over its account manager and directory layer (the
//   group found, every user read with its identifier, the member table, the six passes, the
//   just-in-time questions for the unclaimed members);
// - the baseline: the account files read once and split by hand, the same references matched in
//   memory with the same compiled ServerRegex, and the same just-in-time questions asked on one
//   prepared statement of a read-only connection.
//
// The machine is generated: N users (5,000 by default) and a group of 1,000 members under exact
// membership: 500 matched by a regular-expression include and 500 held by just-in-time rows
// written by the enforcement service's writer. Every round the files get a new version, so both
// sides read them.
//
//   localsecurity_provision_bench [rounds, default 7] [users, default 5000]
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config/database/SqliteDatabase.h"
#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/contracts/regex/ServerRegex.h"
#include "base/server/events/EventTransport.h"
#include "bench/localsecurity/AccountFiles.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/passwords/WebEncryptor.h"
#include "localsecurity/provision/ProvisionSecurityCommand.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "localsecurity/tests/FakeServiceAccount.h"
#include "localsecurity/tests/ProvisioningFixture.h"
#include "localsecurity/tests/ProvisioningItems.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::localsecurity;

constexpr const char* kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
// The expression matches the zvbr names only, so the zvbj members of the group have to be
// accounted for by their grants.
constexpr const char* kPattern = "(^zvbr)";
constexpr const char* kGroup = "zvbench";
// A COUNT yields one row even when nothing matches, so a user without a grant shows as 0 and not
// as a missing row. The join is needed because the question is asked by user name while the grants
// refer to a user_id.
constexpr const char* kGrantCount =
    "SELECT COUNT(*) FROM \"ManagedPids\" INNER JOIN \"Users\" "
    "ON \"Users\".\"user_id\" = \"ManagedPids\".\"user_id\" "
    "WHERE \"ManagedPids\".\"managed_group\" IN (?1, ?2) AND \"Users\".\"name\" = ?3";

// Users zvbr0..zvbr499 (members matched by the expression), zvbj0..zvbj499 (members held by a
// grant) and zvbo… (no members); every one with a group of its own, as on a real machine.
std::string userName(int index) {
  // The first two kinds are numbered from 0 and the rest keep their index: 499 gives zvbr499, 500
  // gives zvbj0, 999 gives zvbj499 and 1000 gives zvbo1000. The constructor and writeMachine rely
  // on these bounds.
  if (index < 500) return "zvbr" + std::to_string(index);
  if (index < 1000) return "zvbj" + std::to_string(index - 500);
  return "zvbo" + std::to_string(index);
}

// Lays out passwd, shadow and group files for the given number of users. It needs at least 1,000
// of them, since the group always lists the first 1,000 names; main enforces that minimum.
void writeMachine(const fs::path& folder, int users) {
  fs::create_directories(folder / "etc");
  std::ofstream passwd(folder / "etc/passwd");
  std::ofstream shadow(folder / "etc/shadow");
  std::ofstream group(folder / "etc/group");
  for (int user = 0; user < users; ++user) {
    const auto name = userName(user);
    // User and group identifiers start at 2000, so user 0 gets 2000 and user 4999 gets 6999. The
    // benchmarked group's 1900 therefore never collides with a user's own group.
    passwd << name << ":x:" << 2000 + user << ":" << 2000 + user << "::/home/" << name
           << ":/bin/bash\n";
    shadow << name << ":$6$salt$hash:19000:0:99999:7:::\n";
    group << name << ":x:" << 2000 + user << ":\n";
  }
  group << kGroup << ":x:1900:";
  // The comma goes before each member but the first, which gives "zvbr0,zvbr1" and so on up to
  // "zvbj499" with no empty name at either end.
  for (int member = 0; member < 1000; ++member) group << (member ? "," : "") << userName(member);
  group << "\n";
}

// Holds one generated machine and both ways of checking it. Everything that is needed once is set
// up in the constructor, which throws when a step fails, so the two timed methods carry only the
// work of a round.
class Bench {
 public:
  explicit Bench(int users) : root_("localsecurity-provision-bench") {
    // The root has to be redirected before anything is resolved, or the agent folder below would
    // not lie in the temporary directory.
    platform::SystemRoot::setRootForTesting(root_.path());
    const auto agent =
        platform::SystemRoot::resolve(Constants::Directory::defaultAgentDirectoryPath);
    testing_support::AgentCertificates::create(agent / "Certificates", kAgentId);
    std::ofstream(agent / "agentconfiguration.json")
        << R"({"agentId": ")" << kAgentId << R"(", "platformId": ")" << kPlatformId << R"("})";
    accounts_ = root_.path() / "accounts";
    writeMachine(accounts_, users);
    jit_ = agent / "JIT/jit.db";
    journal_ = std::make_shared<AccountChangeJournal>(
        agent / AccountChangeJournal::kFolderInAgentDirectory);
    {
      // The writer lives in a block of its own so that it is gone before either side opens the
      // file for a measurement.
      auto writer = qel::QELJITDatabase::create(jit_);
      if (!writer) throw std::runtime_error("no just-in-time file");
      // Index 500 + held walks the names zvbj0 to zvbj499, and each entry gets its own number from
      // 10000 to 10499. The baseline later expects exactly these 500.
      for (int held = 0; held < 500; ++held)
        writer->addManagedEntry(userName(500 + held), 10000 + held, kGroup, 0, 0);
    }
    // The settings, the directory service and, further down, the account manager and its change
    // watcher are all given the same folder, so the provisioning works on the generated accounts
    // and not on those of the host.
    platform::DirectorySettings::set({.accountRoot = accounts_});
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts_));
    configuration_ =
        std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
    auto transport = EventTransport::make(*configuration_);
    if (!transport) throw std::runtime_error(transport.error().description());
    transport_ = *transport;
    auto systemConfig = SystemConfig::make();
    if (!systemConfig) throw std::runtime_error(systemConfig.error().description());
    auto manager = MacLocalAccountManager::make(
        *systemConfig, serviceAccount_, std::make_shared<platform::AccountFileChanges>(accounts_),
        accounts_);
    if (!manager) throw std::runtime_error(manager.error().description);
    manager_ = *manager;
    auto contract = XmlBasedContractFactory::shared().makeContract(
        localsecurity_test::groupItemXml({.itemId = "0E0A0050-7C1D-4E2B-9A55-000000000001",
                                          .accountName = kGroup,
                                          .exactMembership = true,
                                          .include = {{kPattern}}}));
    if (!contract) throw std::runtime_error(contract.error().description());
    contract_ = std::dynamic_pointer_cast<const ProvisionedUserGroupResourceContract>(*contract);
    // Compiled from the same pattern as the contract's include, and once for all rounds, so
    // compiling is not part of the baseline's time.
    auto regex = ServerRegex::compile(kPattern, {});
    if (!regex) throw std::runtime_error(regex.error());
    regex_.emplace(std::move(*regex));
  }

  // Returns the seconds one provisioning takes, including the making of a fresh command. A true
  // result from provisionGroups means that something changed, which would make the figure
  // worthless, so the run is abandoned.
  double provisioning(int round) {
    // Done before the clock starts, so that giving the files their new version is not counted.
    bench::touchAccountFiles(accounts_, round);
    return bench::secondsOf([&] {
      auto command = ProvisionSecurityCommand::make(
          {*configuration_, transport_, std::make_shared<localsecurity_test::MemoryPasswordStore>(),
           manager_, serviceAccount_, journal_},
          Uuid::random(), nullptr, jit_);
      if (!command || (*command)->provisionGroups({contract_}))
        throw std::runtime_error("the rerun changed the group");
    });
  }

  // Returns the seconds for the hand-written equivalent: collect the users, collect the group's
  // members, strike out those the expression matches, then look up a grant for each one left.
  double baseline(int round) {
    bench::touchAccountFiles(accounts_, round);
    return bench::secondsOf([&] {
      std::vector<std::string> users;
      for (const auto& f : bench::accountFileEntries(accounts_ / "etc/passwd"))
        users.push_back(f[0]);
      std::set<std::string> members;
      for (const auto& f : bench::accountFileEntries(accounts_ / "etc/group")) {
        // The first field of a group line is its name and the fourth, f[3], its comma-separated
        // members. The users' own groups are skipped here.
        if (f[0] != kGroup) continue;
        std::istringstream split(f[3]);
        for (std::string name; std::getline(split, name, ',');) members.insert(name);
      }
      // Striking out the 500 zvbr names leaves the 500 zvbj names of the 1,000 members; the zvbo
      // users do not match and were never in the set.
      for (const auto& user : users)
        if (regex_->findsMatch(user).value_or(false)) members.erase(user);
      // Opening and preparing are timed too, but happen once per round; only the binding and
      // stepping below repeat for each member.
      auto database = SqliteDatabase::open(jit_, SqliteDatabase::Mode::readOnly,
                                           std::chrono::milliseconds(2000));
      if (!database) throw std::runtime_error(database.error().description());
      auto query = (*database)->prepare(kGrantCount);
      if (!query) throw std::runtime_error(query.error().description());
      std::size_t held = 0;
      for (const auto& member : members) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // comes first in each turn.
        query->reset();
        // The statement asks about two group names; both places get the same one, so the list
        // stands for a single group.
        query->bind(1, std::string(kGroup));
        query->bind(2, std::string(kGroup));
        query->bind(3, member);
        if (query->step().value_or(false) && query->integer(0).value_or(0) > 0) ++held;
      }
      // Guards the comparison: any other number would mean that the baseline did not do the work
      // it is measured for.
      if (held != 500) throw std::runtime_error("the baseline found other grants");
    });
  }

 private:
  // Members are destroyed in reverse order, so the temporary directory, declared first, goes last,
  // after the objects that were given paths inside it.
  testing_support::TempDir root_;
  fs::path accounts_;
  fs::path jit_;
  std::unique_ptr<AgentConfiguration> configuration_;
  std::shared_ptr<EventTransport> transport_;
  std::shared_ptr<AccountChangeJournal> journal_;
  // Initialized here because the constructor body already passes it to the account manager.
  std::shared_ptr<localsecurity_test::FakeServiceAccount> serviceAccount_ =
      std::make_shared<localsecurity_test::FakeServiceAccount>();
  std::shared_ptr<MacLocalAccountManager> manager_;
  std::shared_ptr<const ProvisionedUserGroupResourceContract> contract_;
  std::optional<ServerRegex> regex_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "localsecurity_provision_bench",
      "Times a group provisioning that changes nothing (1,000 members under exact membership, "
      "500 matched by a regular expression, 500 held by just-in-time grants) against a baseline "
      "that reads the same files once, matches in memory and asks the same questions on one "
      "prepared statement.",
      {{"rounds", "rounds", 7}, {"users", "users of the machine", 5000, 1000}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int users = static_cast<int>(arguments.numbers[1]);
  // Without sinks, log messages from the provisioning are not written out while it is being timed.
  platform::LogSystem::removeAllSinks();
  Bench bench(users);
  bench::Series provisioning, baseline, ratio;
  for (int round = 0; round < rounds; ++round) {
    // Each call gets a number of its own, for example 6 and 7 in round 3, so neither side meets
    // files already versioned for the other.
    const double measured = bench.provisioning(2 * round);
    const double base = bench.baseline(2 * round + 1);
    provisioning.add(measured);
    baseline.add(base);
    // The ratio is taken within a round, where both sides met similar conditions. Its median can
    // therefore differ from the quotient of the two printed medians.
    ratio.add(measured / base);
  }
  std::printf(
      "%d users, group of 1000: provisioning min %.4fs med %.4fs; baseline min %.4fs med "
      "%.4fs; ratio min %.2f med %.2f max %.2f\n",
      users, provisioning.min(), provisioning.median(), baseline.min(), baseline.median(),
      ratio.min(), ratio.median(), ratio.max());
  return 0;
}
