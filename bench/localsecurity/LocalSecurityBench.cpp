// The local user and group inventory against its own baseline, in the same run, rounds
// alternating so that a noisy machine hurts both alike:
//
// - the inventory: the daemon's command over its account manager and directory layer (the
//   account files read through the local node, each user's shadow facts and property list,
//   the account records with their identifiers, the lookups of the run) into one event, signed
//   and spooled by the event transport;
// - the baseline: the same resources, rows and associations built straight from the account
//   files, split by hand, and sent through the same transport.
//
// The machine is generated: N users and N/5 groups of 20 members each (5,000 users and 1,000
// groups by default). Every round the files get a new version, so both sides read them. Also
// run at a fifth of the size, to show how the time grows with the number of users.
//
//   localsecurity_bench [rounds, default 5] [users, default 5000]
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/InternetDateTime.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/ResourceType.h"
#include "base/server/events/XmlEvent.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "base/xml/XmlTree.h"
#include "bench/localsecurity/AccountFiles.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "localsecurity/inventory/LocalUserGroupInventoryCommand.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/tests/FakeServiceAccount.h"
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
// Goes into both the generated configuration file and the envelopes made by hand, so these must
// keep sharing the one constant.
constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
// Names per group line, not distinct members: a machine with very few users repeats some of them.
constexpr int kMembersPerGroup = 20;

// Writes the account files under folder/etc. They are complete only once this returns, because the
// named streams flush when they are destroyed.
void writeMachine(const fs::path& folder, int users) {
  fs::create_directories(folder / "etc");
  std::ofstream passwd(folder / "etc/passwd");
  std::ofstream shadow(folder / "etc/shadow");
  for (int user = 0; user < users; ++user) {
    // User 7 becomes "user7:x:2007:100:User 7,,,:/home/user7:/bin/bash". The commas after the name
    // give the baseline something to cut off.
    passwd << "user" << user << ":x:" << 2000 + user << ":100:User " << user << ",,,:/home/user"
           << user << ":/bin/bash\n";
    // The last change runs from day 19000 to 19499 and then repeats. Every tenth user has expiry
    // day 1, long past, and the others have an empty expiry, so both outcomes of the expiry test
    // occur.
    shadow << "user" << user << ":$6$salt$hash:" << 19000 + user % 500
           << ":0:99999:7::" << (user % 10 == 0 ? "1" : "") << ":\n";
  }
  std::ofstream group(folder / "etc/group");
  for (int index = 0; index < users / 5; ++index) {
    group << "group" << index << ":x:" << 3000 + index << ":";
    // With 5,000 users, group 1 lists user7, user20, user33 and so on up to user254. The modulo
    // keeps each name within the users written above, which the baseline's lookup of members
    // relies on.
    for (int member = 0; member < kMembersPerGroup; ++member)
      group << (member ? "," : "") << "user" << (index * 7 + member * 13) % users;
    group << "\n";
  }
  // The 90 days here reappear as a literal in the baseline's account settings; change both
  // together.
  std::ofstream(folder / "etc/login.defs") << "PASS_MAX_DAYS\t90\n";
}

// One generated machine and what both sides need to report on it. Each timed run empties the spool
// folder first and leaves one event there, which the size and signing methods then pick up. The
// system root, directory settings and directory service are set for the whole process, so a second
// Bench takes them over from the first.
class Bench {
 public:
  Bench(int users) : root_("localsecurity-bench"), users_(users) {
    // The root comes first, as the paths resolved below and the objects built on them depend on
    // it.
    platform::SystemRoot::setRootForTesting(root_.path());
    const auto agent =
        platform::SystemRoot::resolve(Constants::Directory::defaultAgentDirectoryPath);
    testing_support::AgentCertificates::create(agent / "Certificates", kAgentId);
    const auto tool = platform::SystemRoot::resolve(Constants::File::xmlSecTool);
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    // The temporary stream closes at the end of this statement, so the file is whole before the
    // configuration is loaded from it.
    std::ofstream(agent / "agentconfiguration.json")
        << R"({"agentId": ")" << kAgentId << R"(", "platformId": ")" << kPlatformId << R"("})";
    ready_ = agent / "Transfer/Ready";
    accounts_ = root_.path() / "accounts";
    writeMachine(accounts_, users);
    platform::DirectorySettings::set({.accountRoot = accounts_});
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts_));
    configuration_ =
        std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
    // A setup step that fails throws, and nothing here catches it, so the run ends without figures
    // for a half-built machine.
    auto transport = EventTransport::make(*configuration_);
    if (!transport) throw std::runtime_error(transport.error().description());
    transport_ = *transport;
    auto systemConfig = SystemConfig::make();
    if (!systemConfig) throw std::runtime_error(systemConfig.error().description());
    systemConfig_ = std::make_unique<SystemConfig>(*systemConfig);
    auto manager = MacLocalAccountManager::make(
        *systemConfig_, std::make_shared<localsecurity_test::FakeServiceAccount>(),
        std::make_shared<platform::AccountFileChanges>(accounts_), accounts_);
    if (!manager) throw std::runtime_error(manager.error().description);
    manager_ = *manager;
    // The baseline derives its account identifiers from the manager's own machine identifier, so
    // both sides number accounts under the same one.
    machine_ = manager_->systemSID();
  }

  // Seconds for one inventory. Touching the files and emptying the spool stay outside the clock,
  // while building the command counts.
  double inventory(int round) {
    prepare(round);
    return bench::secondsOf([&] {
      LocalUserGroupInventoryCommand command(*configuration_, transport_, manager_, *systemConfig_,
                                             Uuid::random());
      command.invoke(std::nullopt, [&] { return command.inventoryLocalAccounts(); });
    });
  }

  // Seconds for the same event built by hand. Shadow lines are read before users, whose rows need
  // them, and users before groups, whose members point to user resources. Parsing, building and
  // sending are all inside the clock.
  double baseline(int round) {
    prepare(round);
    return bench::secondsOf([&] {
      const AgentIdentifier agent = configuration_->agentId();
      InventoryEvent event(agent);
      auto& computer = event.thisResource();
      addGlobalDomainDetails(computer, systemConfig_->computerNameValue(), machine_);
      // The third value, 90 * 86400 = 7,776,000 seconds, is the PASS_MAX_DAYS of the generated
      // login.defs.
      addLocalAccountSettings(computer, {0, 0, 90 * 86400, GlobalPasswordPolicy::kNoLimit, 0,
                                         GlobalPasswordPolicy::kNoLimit, 0, 0});
      // Maps a user name to the day of its last password change and its expiry day, both still
      // text. A line ending in "7:::" has an empty field 7, so an account without expiry gives an
      // empty string, not a missing field.
      std::map<std::string, std::pair<std::string, std::string>> shadow;
      for (const auto& f : bench::accountFileEntries(accounts_ / "etc/shadow"))
        shadow[f[0]] = {f[2], f[7]};
      // Whole days since 1970 in UTC, the unit the shadow file uses, so the two compare directly.
      const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())
                             .time_since_epoch()
                             .count();
      // Maps a user name to its resource's reference in this event, filled by the user loop and
      // read by the group loop.
      std::map<std::string, int> userRefs;
      auto computerUsers = computer.resourceData().parentResourceAssociations()
                               [LocalAccountIdentifiers::computerLocalUserAssociation()];
      for (const auto& f : bench::accountFileEntries(accounts_ / "etc/passwd")) {
        const auto sid = *AccountSecurityIdentifiers::user(machine_, std::stoul(f[2]));
        // "User 7,,," gives "User 7". Without a comma, find returns npos and the whole field is
        // kept.
        const auto fullName = f[4].substr(0, f[4].find(','));
        auto resource = account(event, sid, ResourceType::localUser(), f[0], fullName);
        auto user = resource.resourceData()
                        .dataClasses()[LocalAccountDataClass::localUserDetails()]
                        .addRow()
                        .element();
        // Relies on every passwd user having a shadow line: a missing name would be inserted with
        // empty strings, and stol would throw on the empty day.
        const auto& [changed, expiry] = shadow[f[0]];
        user.setAttribute("c1", fullName);
        // Day 19007 becomes midnight UTC on 15 January 2022.
        user.setAttribute("c2", internetDateTimeText(std::chrono::system_clock::time_point(
                                    std::chrono::days(std::stol(changed)))));
        // The empty check must come first, since stol throws on an empty string. user0, with
        // expiry day 1, gets 515; user1, with none, gets 513.
        user.setAttribute("c4", !expiry.empty() && today >= std::stol(expiry) ? "515" : "513");
        computerUsers.addAssociation(resource.resourceRef());
        userRefs[f[0]] = resource.resourceRef();
      }
      auto computerGroups = computer.resourceData().parentResourceAssociations()
                                [LocalAccountIdentifiers::computerLocalGroupAssociation()];
      for (const auto& f : bench::accountFileEntries(accounts_ / "etc/group")) {
        const auto sid = *AccountSecurityIdentifiers::group(machine_, std::stoul(f[2]));
        // A group has no full name, so its account row goes without c4.
        auto resource = account(event, sid, ResourceType::localUserGroup(), f[0], std::nullopt);
        computerGroups.addAssociation(resource.resourceRef());
        auto members = resource.resourceData().parentResourceAssociations()
                           [LocalAccountIdentifiers::groupMembershipAssociation()];
        std::istringstream split(f[3]);
        // A member absent from passwd makes at() throw, so no membership is silently dropped.
        for (std::string member; std::getline(split, member, ',');)
          members.addAssociation(userRefs.at(member));
      }
      const XmlEvent envelope(Uuid::random(), agent, uuidLiteral(kPlatformId),
                              DataLoadingType::defaultType(), Uuid::random(), event.element());
      if (!transport_->send(envelope)) throw std::runtime_error("the baseline could not spool");
    });
  }

  // The spooled event's size, to show both made the same.
  std::uintmax_t lastEventBytes() const {
    // Takes the first entry in the folder, so it needs exactly one spooled event: call it after a
    // send and before the next round is prepared.
    return fs::file_size(fs::directory_iterator(ready_)->path());
  }

  // Signing and spooling the last event's body alone: the share of both sides that is the
  // transport's.
  double signingAlone() {
    // Needs a spooled event to read and replaces it with its own, so the event's size must be read
    // beforehand. Reading, parsing and emptying the folder are done before the clock starts.
    std::ifstream in(fs::directory_iterator(ready_)->path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto from = text.find("<body");
    const auto to = text.find("</body>");
    // The 7 is the length of "</body>", so the closing tag is included: with from at 100 and to at
    // 500, 407 characters are parsed.
    auto body = XmlDocument::parse(text.substr(from, to + 7 - from));
    if (!body) throw std::runtime_error("the spooled event has no body");
    const auto element = *XmlElement::rootOf(XmlTree::adopt(std::move(*body)));
    std::error_code ignored;
    fs::remove_all(ready_, ignored);
    return bench::secondsOf([&] {
      const XmlEvent envelope(Uuid::random(), configuration_->agentId(), uuidLiteral(kPlatformId),
                              DataLoadingType::defaultType(), Uuid::random(), element);
      if (!transport_->send(envelope)) throw std::runtime_error("the event could not be spooled");
    });
  }

 private:
  // An account's resource with its key and its account row, written by hand.
  ResourceInventory account(InventoryEvent& event, const SecurityIdentifier& sid,
                            const ResourceType& type, const std::string& name,
                            const std::optional<std::string>& fullName) {
    // The agent's identifier stands as the account's domain, in the key and in the row alike.
    const auto agent = event.agentId().uuidString();
    const auto rid = std::to_string(sid.relativeIdentifier());
    auto resource =
        event.addResource(sid.stringValue(), type, systemConfig_->hostname() + "\\" + name);
    auto key = resource.resource()
                   .resourceTypeKeys()[ResourceType::GlobalAccountDetails::domainRid()]
                   .element();
    key.setAttribute("AccountDomain", agent);
    key.setAttribute("Rid", rid);
    auto details = resource.resourceData()
                       .dataClasses()[LocalAccountDataClass::globalAccountDetails()]
                       .addRow()
                       .element();
    details.setAttribute("c1", agent);
    details.setAttribute("c2", rid);
    details.setAttribute("c3", name);
    if (fullName) details.setAttribute("c4", *fullName);
    details.setAttribute("c5", sid.stringValue());
    // The callers go on filling the returned resource: details for a user, members for a group.
    return resource;
  }

  // The round must differ on each call, because it becomes the files' modification time: round 3
  // gives second 1000003. The spool folder itself is removed too, so each side starts without it.
  void prepare(int round) {
    bench::touchAccountFiles(accounts_, round);
    std::error_code ignored;
    fs::remove_all(ready_, ignored);
  }

  // Declared first, so it is made before and destroyed after the members that work inside it.
  testing_support::TempDir root_;
  int users_;
  fs::path ready_;
  fs::path accounts_;
  std::unique_ptr<AgentConfiguration> configuration_;
  std::shared_ptr<EventTransport> transport_;
  std::unique_ptr<SystemConfig> systemConfig_;
  std::shared_ptr<MacLocalAccountManager> manager_;
  // Null only until the constructor has a manager to ask.
  SecurityIdentifier machine_ = SecurityIdentifier::null();
};

struct Figures {
  bench::Series inventory;
  bench::Series baseline;
  // One quotient per round, from two runs made back to back, so its median need not equal the
  // quotient of the two medians.
  bench::Series ratio;
  bench::Series signing;
};

Figures measure(int users, int rounds) {
  Bench bench(users);
  Figures figures;
  std::uintmax_t inventoryBytes = 0;
  std::uintmax_t baselineBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Round 2 uses file versions 4 and 5, so neither side meets a version already read.
    const double inventory = bench.inventory(2 * round);
    // Read now, because the baseline's preparation deletes this event.
    inventoryBytes = bench.lastEventBytes();
    const double baseline = bench.baseline(2 * round + 1);
    baselineBytes = bench.lastEventBytes();
    // Comes after the baseline's size is taken, as it works on that event and overwrites the
    // spool.
    figures.signing.add(bench.signingAlone());
    figures.inventory.add(inventory);
    figures.baseline.add(baseline);
    figures.ratio.add(inventory / baseline);
  }
  // The byte counts are those of the last round, while the times cover all rounds.
  std::printf(
      "%6d users, %5d groups: inventory min %.3fs med %.3fs, baseline min %.3fs med "
      "%.3fs; ratio min %.2f med %.2f (events %ju and %ju bytes)\n",
      users, users / 5, figures.inventory.min(), figures.inventory.median(), figures.baseline.min(),
      figures.baseline.median(), figures.ratio.min(), figures.ratio.median(), inventoryBytes,
      baselineBytes);
  std::printf("        of which signing and spooling the event alone: min %.3fs med %.3fs\n",
              figures.signing.min(), figures.signing.median());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "localsecurity_bench",
      "Times the local user and group inventory of a generated machine into one signed spooled "
      "event against the same event built straight from the parsed account files, at a fifth of "
      "the users and at all of them.",
      {{"rounds", "rounds of each size", 5}, {"users", "users of the larger machine", 5000, 5}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int users = static_cast<int>(arguments.numbers[1]);
  // Done before any timing, so that log output neither adds to the times nor mixes with the
  // printed figures.
  platform::LogSystem::removeAllSinks();
  // The small machine is gone before the large one is built, which matters as both set the same
  // process-wide root and directory. By default this one has 1,000 users and 200 groups.
  const auto small = measure(users / 5, rounds);
  const auto large = measure(users, rounds);
  // Time proportional to the number of users shows as x5.00, for instance 0.2s growing to 1.0s; a
  // higher figure means the cost per user rises with size.
  std::printf("growth from %d to %d users (x5): inventory x%.2f, baseline x%.2f (medians)\n",
              users / 5, users, large.inventory.median() / small.inventory.median(),
              large.baseline.median() / small.baseline.median());
  return 0;
}
