/*
 * Exercises the manager that puts its own definitions over rights in the authorization database
 * and later restores the earlier ones. Enabling a right saves its prior definition twice, as a
 * backup file in the agent directory and as a database entry under "com.velmora.original.";
 * disabling restores the definition and removes both. processPolicies drives the same steps for
 * the Finder copy right, depending on whether a policy carries a copy install filter. Most tests
 * use a property list database under a temporary root, while the scripted database serves to
 * inject failures, record changes and take calls from several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/config/names/Constants.h"
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/filters/CopyInstallFilterContract.h"
#include "platform/authorization/AuthorizationStatus.h"
#include "platform/authorization/ScriptedAuthorizationDatabase.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

using platform::PlistValue;
using qel::QELAuthorizationDBManager;
using Definition = QELAuthorizationDBManager::Definition;
using Array = PlistValue::Array;

const std::string kAgentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
const std::string kFinder(QELAuthorizationDBManager::kFinderCopyRight);
const std::string kAppCopy(QELAuthorizationDBManager::kAppCopyRule);

// A kOfN of 0 leaves "k-of-n" out altogether, so the definition compares equal to one that never
// had the key.
Definition ruleOf(Array rules, int kOfN = 0) {
  Definition definition{{"class", "rule"}, {"rule", std::move(rules)}};
  if (kOfN) definition["k-of-n"] = kOfN;
  return definition;
}

// The lists are, in order, actions, mandatory, positive and negative filters. A test that wants
// only a negative filter passes three empty lists first.
std::shared_ptr<qel::ApplicationControlPolicyContract> policyWith(
    std::vector<qel::ContractPtr> actions, std::vector<qel::ContractPtr> mandatory = {},
    std::vector<qel::ContractPtr> positive = {}, std::vector<qel::ContractPtr> negative = {}) {
  auto policy = std::make_shared<qel::ApplicationControlPolicyContract>();
  policy->Name = "policy";
  policy->ApplicationActions = std::move(actions);
  policy->ManditoryFilters = std::move(mandatory);
  policy->PositiveFileFilters = std::move(positive);
  policy->NegativeFileFilters = std::move(negative);
  return policy;
}

// A temporary root with the agent directory and the rights database as a real file in it.
class AuthorizationDBManagerTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the manager has already written the agent right by
  // the time the directory appears. That right needs no backup; other rights do, and without the
  // directory they would stay unmanaged.
  AuthorizationDBManagerTest() { std::filesystem::create_directories(root / kAgentDirectory); }

  // Takes the complete file name because the suffix varies: most rights are backed up as
  // "<right>.backup", the Finder copy right under its bare name.
  std::filesystem::path backup(const std::string& name) const {
    return root / (kAgentDirectory + "/" + name);
  }
  std::optional<Definition> get(const std::string& right) const {
    auto definition = database->rightGet(right);
    return definition ? std::optional(*definition) : std::nullopt;
  }
  Array rulesOf(const std::string& right) const {
    const auto definition = get(right);
    if (!definition || !definition->contains("rule")) return {};
    return *definition->at("rule").as<Array>();
  }
  // Every file under the root but the rights database and the agent directory's own files.
  std::vector<std::string> filesOutsideTheAgentDirectory() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      // Paths are compared as seen from inside the root. The slash after the agent directory's
      // name matters: a sibling that merely starts with the same characters is still reported.
      const auto logical = "/" + entry.path().lexically_relative(root.path()).string();
      if (entry.is_directory() || logical.starts_with(kAgentDirectory + "/") ||
          logical.starts_with("/var/lib/velmora/authorization/"))
        continue;
      files.push_back(logical);
    }
    return files;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<platform::PlistAuthorizationDatabase> database =
      std::make_shared<platform::PlistAuthorizationDatabase>();
  // Constructing the manager writes the agent right, so `database` has to be declared before it.
  QELAuthorizationDBManager manager{database};
};

// The agent right has no earlier definition to return to, so disabling it means writing it afresh.
// The foreign rule set in between makes that second write visible.
TEST_F(AuthorizationDBManagerTest, TheAgentRightIsWrittenAtStartAndDisablingItWritesItAgain) {
  const std::string agent(QELAuthorizationDBManager::kAgentRight);
  EXPECT_EQ(get(agent), QELAuthorizationDBManager::agentRightDefinition());
  ASSERT_EQ(database->rightSet(agent, ruleOf({"default"})), 0);
  manager.disableRight(agent);
  EXPECT_EQ(get(agent), QELAuthorizationDBManager::agentRightDefinition());
}

// A right without definition takes that of its nearest wildcard parent, else the default one,
// and only then is backed up and managed.
TEST_F(AuthorizationDBManagerTest, AMissingRightIsCreatedFromItsNearestWildcardParent) {
  // Names ending in a dot are wildcards. For "a.b.c" the search tries "a.b." before "a.", so the
  // first case must yield the definition of "a.b." although both exist.
  const auto fromAB = ruleOf({"from-a.b."});
  const auto fromA = ruleOf({"from-a."});
  const struct {
    std::map<std::string, Definition> present;
    Definition expected;
  } cases[] = {
      {{{"a.b.", fromAB}, {"a.", fromA}}, fromAB},
      {{{"a.", fromA}}, fromA},
      {{}, QELAuthorizationDBManager::defaultRightDefinition()},
  };
  for (const auto& c : cases) {
    // Everything the previous round left has to go, including the original copy and the backup
    // file, because enabling keeps a backup it already finds.
    for (const auto& name : {"a.b.", "a.", "a.b.c", "com.velmora.original.a.b.c"})
      database->rightRemove(name);
    std::filesystem::remove(backup("a.b.c.backup"));
    for (const auto& [name, definition] : c.present) database->rightSet(name, definition);

    manager.enableRight("a.b.c");
    EXPECT_EQ(get("com.velmora.original.a.b.c"), c.expected);
    EXPECT_EQ(platform::readPropertyListFile(backup("a.b.c.backup")).value(),
              PlistValue(c.expected));
    // None of the inherited definitions lets root through, hence false for the root rule.
    EXPECT_EQ(get("a.b.c"), QELAuthorizationDBManager::managedRightDefinition("a.b.c", false));
  }
  // The right exists by now, so there is nothing to create and the call reports false.
  EXPECT_FALSE(manager.createDefaultRightDefinitionIfNeededForRight("a.b.c"));
}

TEST_F(AuthorizationDBManagerTest, EnablingTwiceKeepsTheFirstBackupAndOriginalCopy) {
  const auto original = ruleOf({"authenticate-admin"});
  database->rightSet("com.example.tool", original);
  manager.enableRight("com.example.tool");
  // At the second call the database holds the managed definition. Saving that as the prior one
  // would lose the real original, and a later disable would restore the managed rule.
  manager.enableRight("com.example.tool");

  EXPECT_EQ(get("com.velmora.original.com.example.tool"), original);
  EXPECT_EQ(platform::readPropertyListFile(backup("com.example.tool.backup")).value(),
            PlistValue(original));
  EXPECT_EQ(get(std::string(QELAuthorizationDBManager::kAdHocRule)),
            QELAuthorizationDBManager::adHocRuleDefinition());
  struct stat file {};
  ASSERT_EQ(::stat(backup("com.example.tool.backup").c_str(), &file), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(file.st_mode & 07777, 0600u);

  manager.disableRight("com.example.tool");
  EXPECT_EQ(get("com.example.tool"), original);
  EXPECT_FALSE(get("com.velmora.original.com.example.tool"));
  EXPECT_FALSE(std::filesystem::exists(backup("com.example.tool.backup")));
  // Disabling removes what belongs to this one right; the ad hoc rule stays in the database.
  EXPECT_TRUE(get(std::string(QELAuthorizationDBManager::kAdHocRule)));
}

// Each prior definition that lets root through keeps "is-root" as the managed right's first
// rule; a chain of "root-or-" rules that leads back to itself lets nobody through.
TEST_F(AuthorizationDBManagerTest, IsRootIsKeptForEachFormOfRootAccess) {
  // `rules` holds further database entries that the lookup may follow from `prior`. With "is-root"
  // and "authenticate-admin" listed, k-of-n 1 lets root in by the first rule alone, while 2
  // demands the second as well and so does not count. "rule" may be a single name instead of an
  // array, and "allow-root" may be a number or a flag.
  const struct {
    const char* name;
    Definition prior;
    std::map<std::string, Definition> rules;
    bool keepsRoot;
  } cases[] = {
      {"allow-root number", {{"class", "user"}, {"allow-root", 1}}, {}, true},
      {"allow-root flag", {{"class", "user"}, {"allow-root", true}}, {}, true},
      {"allow-root off", {{"class", "user"}, {"allow-root", false}}, {}, false},
      {"one of is-root", ruleOf({"is-root", "authenticate-admin"}, 1), {}, true},
      {"two of is-root", ruleOf({"is-root", "authenticate-admin"}, 2), {}, false},
      {"single rule name",
       {{"class", "rule"}, {"rule", "root-or-x"}},
       {{"root-or-x", {{"allow-root", 1}}}},
       true},
      {"root-or- rule",
       ruleOf({"root-or-entitled-admin"}),
       {{"root-or-entitled-admin", ruleOf({"is-root", "entitled-admin"}, 1)}},
       true},
      {"root-or- rule without root", ruleOf({"root-or-x"}), {{"root-or-x", ruleOf({"x"})}}, false},
      {"root-or- cycle",
       ruleOf({"root-or-a"}),
       {{"root-or-a", ruleOf({"root-or-b"})}, {"root-or-b", ruleOf({"root-or-a"})}},
       false},
      {"self cycle", ruleOf({"root-or-self"}), {{"root-or-self", ruleOf({"root-or-self"})}}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new right for each case keeps backups and original copies apart. The helper rules stay in
    // the database between cases; "root-or-x" occurs twice and is overwritten by its later case.
    const auto right = "com.example.r" + std::to_string(index++);
    database->rightSet(right, c.prior);
    for (const auto& [name, definition] : c.rules) database->rightSet(name, definition);
    // Asked before enabling, since enabling replaces the definition that the answer is read from.
    EXPECT_EQ(manager.rightHasAllowsRoot(right), c.keepsRoot);
    manager.enableRight(right);
    EXPECT_EQ(get(right), QELAuthorizationDBManager::managedRightDefinition(right, c.keepsRoot));
  }
  // A right with no definition at all grants root nothing.
  EXPECT_FALSE(manager.rightHasAllowsRoot("com.example.missing"));
  EXPECT_TRUE(log->contains("leads back to itself"));
}

TEST_F(AuthorizationDBManagerTest, ACopyInstallFilterManagesTheFinderRightUntilItIsDropped) {
  const auto finder = ruleOf({"authenticate-session-owner"});
  database->rightSet(kFinder, finder);
  const auto filtered =
      policyWith({}, {}, {}, {std::make_shared<qel::CopyInstallFilterContract>()});

  // One policy with the filter is enough; the other one in the set has none.
  manager.processPolicies({policyWith({}), filtered});
  EXPECT_EQ(get(kFinder), QELAuthorizationDBManager::managedFinderCopyRightDefinition());
  EXPECT_EQ(get(kAppCopy), QELAuthorizationDBManager::appCopyRuleDefinition());
  EXPECT_EQ(platform::readPropertyListFile(backup(kFinder)).value(), PlistValue(finder));
  EXPECT_EQ(get("com.velmora.original." + kFinder), finder);

  // The set is now without a filter, which undoes everything: definition, backup file, copy rule
  // and original copy.
  manager.processPolicies({policyWith({})});
  EXPECT_EQ(get(kFinder), finder);
  EXPECT_FALSE(std::filesystem::exists(backup(kFinder)));
  EXPECT_FALSE(get(kAppCopy));
  EXPECT_FALSE(get("com.velmora.original." + kFinder));

  // Without a backup the definition stays; the copy rule goes all the same.
  database->rightSet(kAppCopy, QELAuthorizationDBManager::appCopyRuleDefinition());
  manager.processPolicies({});
  EXPECT_EQ(get(kFinder), finder);
  EXPECT_FALSE(get(kAppCopy));
  // Removing the rule that is already gone, as every later change without a filter does, is
  // no failure; one the database refuses is.
  manager.processPolicies({});
  EXPECT_FALSE(log->contains("Failed to remove"));
  auto scripted = std::make_shared<platform::ScriptedAuthorizationDatabase>();
  // Removal fails with a real error here, unlike the missing entry above. The expected message
  // ends in "-" because status codes are negative, leaving the number itself open.
  scripted->failWith(platform::ScriptedAuthorizationDatabase::Call::Remove, kAppCopy,
                     platform::AuthorizationStatus::Internal);
  QELAuthorizationDBManager(scripted).processPolicies({});
  EXPECT_TRUE(log->contains("Failed to remove '" + kAppCopy + "' right from authorizationdb: -"));
}

TEST_F(AuthorizationDBManagerTest, PolicyClassTestLooksAtActionsOrFiltersByClass) {
  using qel::AllowCopyContract;
  using qel::CopyInstallFilterContract;
  const auto copy = std::make_shared<AllowCopyContract>();
  const auto rights = std::make_shared<qel::AdjustEffectiveProcessRightsContract>();
  const auto filter = std::make_shared<CopyInstallFilterContract>();
  // An action class is looked up among the actions and a filter class in the three filter lists.
  // The same filter object is therefore found in any of those lists but not when placed among the
  // actions.
  const struct {
    std::shared_ptr<qel::ApplicationControlPolicyContract> policy;
    const qel::ContractTypeDescriptor& type;
    bool expected;
  } cases[] = {
      {policyWith({rights, copy}), AllowCopyContract::type(), true},
      {policyWith({rights}), AllowCopyContract::type(), false},
      {policyWith({rights}), qel::AdjustEffectiveProcessRightsContract::type(), true},
      {policyWith({}, {filter}), AllowCopyContract::type(), false},
      {policyWith({}, {filter}), CopyInstallFilterContract::type(), true},
      {policyWith({}, {}, {filter}), CopyInstallFilterContract::type(), true},
      {policyWith({}, {}, {}, {filter}), CopyInstallFilterContract::type(), true},
      {policyWith({filter}), CopyInstallFilterContract::type(), false},
      {policyWith({copy}, {copy}), CopyInstallFilterContract::type(), false},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index)
    EXPECT_EQ(manager.policyContractHasFilterForClass(*cases[index].policy, cases[index].type),
              cases[index].expected)
        << index;
}

TEST_F(AuthorizationDBManagerTest, TheLegacyInstallRightIsRetired) {
  const std::string legacy(QELAuthorizationDBManager::kLegacyInstallRight);
  const auto original = ruleOf({"entitled-admin"});
  database->rightSet(legacy, original);
  // Leaves a backup with the ".backup" suffix. The next line adds a second file under the bare
  // right name, and retiring the right must remove both.
  manager.enableRight(legacy);
  testing_support::writeFile(backup(legacy), "legacy");

  manager.processPolicies({});
  EXPECT_TRUE(log->contains("Removing legacy 'system.install.software' managed right."));
  EXPECT_FALSE(std::filesystem::exists(backup(legacy)));
  EXPECT_FALSE(std::filesystem::exists(backup(legacy + ".backup")));
  // The bare-named file holds no property list, so the restored definition cannot have come from
  // it.
  EXPECT_EQ(get(legacy), original);
}

// Right names name files that root writes, reads and deletes: one that is no plain file name
// is refused before anything is touched.
TEST_F(AuthorizationDBManagerTest, UnsafeRightNamesTouchNothing) {
  auto scripted = std::make_shared<platform::ScriptedAuthorizationDatabase>();
  QELAuthorizationDBManager refusing(scripted);
  // The NUL case needs its explicit length, or the string would end after "a". The last name has
  // 249 characters, and with the seven of ".backup" it reaches 256, one more than the 255 allowed
  // for a file name.
  const std::string unsafe[] = {
      "../x", "a/b", "..", ".", std::string("a\0b", 3), std::string(249, 'r')};
  for (const auto& name : unsafe) {
    SCOPED_TRACE(name);
    // The right gets a definition first, so that a missing one cannot be the reason nothing
    // happens.
    scripted->rightSet(name, ruleOf({"x"}));
    refusing.enableRight(name);
    refusing.disableRight(name);
  }
  EXPECT_FALSE(refusing.enableAuthorizationDBRight("../y", ruleOf({"y"})));
  EXPECT_FALSE(refusing.rightBackupPath("."));
  EXPECT_FALSE(refusing.rightBackupPath(".."));
  // Here the argument is the file name itself with no suffix added, so the limit shows directly:
  // 256 characters are refused and 255 accepted.
  EXPECT_FALSE(refusing.rightBackupPath(std::string(256, 'r')));
  EXPECT_TRUE(refusing.rightBackupPath(std::string(255, 'r')));

  // The recorded changes may hold only the agent right written by the constructor and the test's
  // own writes. Any further entry would mean that enabling or disabling touched the database
  // before refusing the name.
  std::vector<std::string> expected{"set " + std::string(QELAuthorizationDBManager::kAgentRight)};
  for (const auto& name : unsafe) expected.push_back("set " + name);
  EXPECT_EQ(scripted->changes(), expected);
  EXPECT_TRUE(log->contains("Refusing right name '../x' as a backup file name."));
  EXPECT_EQ(filesOutsideTheAgentDirectory(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(root / kAgentDirectory));

  // The real database under the same names: nothing outside the agent directory either.
  database->rightSet("../x", ruleOf({"x"}));
  manager.enableRight("../x");
  EXPECT_EQ(get("../x"), ruleOf({"x"}));
  EXPECT_EQ(filesOutsideTheAgentDirectory(), std::vector<std::string>{});
}

// A backup that cannot be read keeps the managed definition, the file and the original copy,
// so a later disable can try again; database failures are reported and stop the managed write.
TEST_F(AuthorizationDBManagerTest, FailuresKeepWhatALaterTryNeeds) {
  const auto original = ruleOf({"authenticate-admin"});
  database->rightSet("com.example.t", original);
  manager.enableRight("com.example.t");
  // Spoils the backup after enabling, so that disabling finds the file but cannot parse it.
  testing_support::writeFile(backup("com.example.t.backup"), "not a property list");

  manager.disableRight("com.example.t");
  EXPECT_TRUE(log->contains("Could not parse right file"));
  EXPECT_EQ(get("com.example.t"),
            QELAuthorizationDBManager::managedRightDefinition("com.example.t", false));
  EXPECT_TRUE(std::filesystem::exists(backup("com.example.t.backup")));
  // With the backup unreadable, this copy is the remaining record of the prior definition and must
  // not be removed.
  EXPECT_EQ(get("com.velmora.original.com.example.t"), original);

  auto scripted = std::make_shared<platform::ScriptedAuthorizationDatabase>();
  QELAuthorizationDBManager failing(scripted);
  scripted->rightSet("com.example.u", original);
  // The ad hoc rule is written before the managed right. When that write fails the right keeps its
  // own definition and never refers to a rule that is absent.
  scripted->failWith(platform::ScriptedAuthorizationDatabase::Call::Set,
                     std::string(QELAuthorizationDBManager::kAdHocRule),
                     platform::AuthorizationStatus::Internal);
  failing.enableRight("com.example.u");
  EXPECT_EQ(scripted->rightGet("com.example.u").value(), original);
  EXPECT_TRUE(
      log->contains("Failed to write 'com.quarvent.QELAdHoc' right to authorizationdb: "
                    "-60008."));

  // Without a place for the backup the right is left as it is, never managed with its prior
  // definition lost.
  std::filesystem::remove_all(root / kAgentDirectory);
  database->rightSet("com.example.v", original);
  database->rightSet(kFinder, original);
  manager.enableRight("com.example.v");
  // The Finder right has the same precondition, and its companion copy rule must not appear either
  // when the backup cannot be made.
  manager.enableRight(kFinder);
  EXPECT_EQ(get("com.example.v"), original);
  EXPECT_EQ(get(kFinder), original);
  EXPECT_FALSE(get(kAppCopy));
  EXPECT_TRUE(log->contains("Not managing the com.example.v right"));
}

// Enabling and disabling from several threads never interleave over one right's backup: once
// the last disable ran the prior definition is back and nothing of the management is left.
TEST_F(AuthorizationDBManagerTest, ConcurrentEnablingAndDisablingEndRestored) {
  auto scripted = std::make_shared<platform::ScriptedAuthorizationDatabase>();
  QELAuthorizationDBManager shared(scripted);
  const auto original = ruleOf({"authenticate-admin"});
  scripted->rightSet("com.example.c", original);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread)
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 20; ++round) {
        // Neighbouring threads are out of step: in round 0 threads 0 and 2 enable while 1 and 3
        // disable, and in round 1 they swap. Both operations thus compete for the same right
        // throughout.
        if ((round + thread) % 2 == 0)
          shared.enableRight("com.example.c");
        else
          shared.disableRight("com.example.c");
        // Policy processing works on other rights through the same manager, which adds contention
        // from a second entry point.
        if (thread == 0) shared.processPolicies({});
      }
    });
  for (auto& thread : threads) thread.join();
  // Which call came last in the threads is not determined, so one more disable after the joins
  // fixes the end state. If the right was already restored, this call must leave it unchanged.
  shared.disableRight("com.example.c");
  EXPECT_EQ(scripted->rightGet("com.example.c").value(), original);
  EXPECT_FALSE(scripted->rightGet("com.velmora.original.com.example.c"));
  EXPECT_FALSE(std::filesystem::exists(backup("com.example.c.backup")));
}

}  // namespace
