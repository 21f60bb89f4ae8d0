/*
 * Drives the manager through grants, releases, timers, process exits, cleanup and restarts, and
 * compares the directory's members and changes, the stored rows and the reference counts. Most
 * tests use a fake clock, so a timer fires only inside advance. One test uses the real clock to
 * let a timer and an exit compete for the same entry. The restart tests fill the store first,
 * because the manager takes over stored rows while it is being created.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "enforcement/execution/QELJITDatabase.h"
#include "enforcement/execution/jit/QELJITAsioClock.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/execution/jit/tests/JITTestDoubles.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/RecordingDirectory.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"

using namespace qel;
using jit_testing::FakeClock;
using jit_testing::RecordingStore;
using Members = std::vector<std::string>;

namespace {

// Must equal the fake clock's starting time: a 60 second grant made at the start is then stored
// with kStart + 60.
constexpr std::int64_t kStart = 1'000'000;

// Pids 100 and 200 count as running unless a test changes the set. Bob is in sudo beforehand and
// ada is not, so ada's grants are managed and bob's is not.
struct JitManagerFixture {
  std::shared_ptr<platform::RecordingDirectory> directory =
      std::make_shared<platform::RecordingDirectory>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  // Shared with the manager's process check, so a test can alter the set and the check sees it,
  // and the set lives as long as the check does.
  std::shared_ptr<std::set<std::int32_t>> running =
      std::make_shared<std::set<std::int32_t>>(std::set<std::int32_t>{100, 200});
  std::shared_ptr<QELJITManager> manager;

  JitManagerFixture() {
    platform::DirectorySettings::set({});
    directory->addUser("ada", 501, 20);
    directory->addUser("bob", 502, 20);
    directory->addGroup("staff", 20);
    directory->addGroup("sudo", 27, {"bob"});
    directory->addGroup("developers", 30);
  }

  // Creating the manager opens the node and acts on stored rows at once, so groups, rows, running
  // pids and availability have to be arranged before this call.
  QELJITManager& start() {
    manager =
        QELJITManager::create({directory, store, clock, [running = running](std::int32_t pid) {
                                 return running->contains(pid);
                               }});
    return *manager;
  }
  Members admins() const { return directory->members("sudo"); }
};

// Each scenario gets a new fixture and a started manager, so no state passes from one to the next.
struct Scenario {
  const char* name;
  std::function<void(JitManagerFixture&, QELJITManager&)> run;
};

}  // namespace

TEST(QELJITManagerTest, MembershipsEndOnceTheirLastHolderEnds) {
  const std::vector<Scenario> scenarios = {
      {"two processes share one membership: the first exit keeps the user",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "developers", 0, 60));
         // The second grant also answers true and asks the directory again, because the existing
         // membership is the manager's own. That is why the changes below list the add twice but
         // the removal once.
         EXPECT_TRUE(jit.manageUser("ada", 200, "developers", 0, 60));
         EXPECT_EQ(jit.referenceCountForUser("ada", "developers"), 2);
         // Takes the count from 2 to 1. The directory is asked to remove the user only when the
         // last reference goes.
         jit.removeManagedPid(100);
         EXPECT_EQ(f.directory->members("developers"), Members{"ada"});
         jit.removeManagedPid(200);
         EXPECT_EQ(f.directory->members("developers"), Members{});
         EXPECT_TRUE(f.store->loadRows().empty());
         f.clock->advance(60);  // both timers find nothing left
         EXPECT_EQ(f.directory->changes(),
                   (Members{"add ada developers", "add ada developers", "remove ada developers"}));
       }},
      {"an existing member is reported but never managed",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_FALSE(jit.manageUser("bob", 100, "admin", 2, 60));
         EXPECT_TRUE(f.store->loadRows().empty());
         EXPECT_EQ(f.clock->pendingCount(), 0u);
         // The membership is reported with the options as passed, 2. Bit 4, which appears on
         // memberships the manager added, is absent, and the release below therefore leaves bob in
         // the group.
         EXPECT_EQ(jit.groupMembershipForUser("bob"),
                   (std::map<std::string, std::int64_t>{{"admin", 2}}));
         jit.removeManagedPid(100);
         EXPECT_EQ(f.admins(), Members{"bob"});
         EXPECT_TRUE(jit.groupMembershipForUser("bob").empty());
         EXPECT_TRUE(f.directory->changes().empty());
       }},
      {"an installer's exit keeps its membership; other exits end theirs",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", QELJITOptionRemoveOnExit, 60));
         EXPECT_TRUE(jit.manageUser("ada", 200, "developers", 0, 60));
         jit.processExited(100, "/System/Library/CoreServices/Installer");
         // Only the end of the path counts: "/Installer" matches in any case, while
         // "/installer.sh" does not, so pid 200's membership ends.
         jit.processExited(200, "/usr/sbin/installer.sh");
         EXPECT_EQ(f.admins(), (Members{"bob", "ada"}));
         EXPECT_EQ(f.directory->members("developers"), Members{});
         // The same pid exiting under another path does release the entry, which shows that the
         // first call left it in place.
         jit.processExited(100, "/usr/bin/sh");
         EXPECT_EQ(f.admins(), Members{"bob"});
       }},
      {"remove on exit starts no timer and ends at the exit",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", QELJITOptionRemoveOnExit, 60));
         // The 60 seconds passed above start no timer with this option, so even an hour later the
         // membership stands.
         EXPECT_EQ(f.clock->pendingCount(), 0u);
         f.clock->advance(3600);
         EXPECT_EQ(f.admins(), (Members{"bob", "ada"}));
         jit.removeManagedPid(100);
         EXPECT_EQ(f.admins(), Members{"bob"});
       }},
      {"the timer ends the membership and a later exit finds nothing",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", 0, 60));
         // Options were 0, yet the row carries 4: the manager sets that bit on a membership it
         // added itself.
         EXPECT_EQ(f.store->loadRows(),
                   (std::vector<QELJITStoredRow>{{"ada", 100, "admin", 4, kStart + 60}}));
         f.clock->advance(59);
         EXPECT_EQ(f.admins(), (Members{"bob", "ada"}));
         f.clock->advance(1);
         EXPECT_EQ(f.admins(), Members{"bob"});
         EXPECT_TRUE(f.store->loadRows().empty());
         jit.removeManagedPid(100);
         EXPECT_EQ(f.directory->changes(), (Members{"add ada sudo", "remove ada sudo"}));
       }},
      {"a timer after the exit does nothing",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", 0, 60));
         jit.removeManagedPid(100);
         // The first release took the count to 0 and this grant brings it back to 1. Pid 100's
         // timer is still queued for kStart + 60, while this one is due at kStart + 600.
         EXPECT_TRUE(jit.manageUser("ada", 200, "admin", 0, 600));
         f.clock->advance(60);  // pid 100's timer must not take pid 200's reference
         EXPECT_EQ(f.admins(), (Members{"bob", "ada"}));
         EXPECT_EQ(jit.referenceCountForUser("ada", "admin"), 1);
       }},
      {"the active approval ended early",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", QELJITOptionActiveApproval, 600));
         // 12 is 8 | 4: the active approval bit and the bit for a membership the manager added.
         EXPECT_EQ(jit.adminGroupMembershipForUser("ada"), 12);
         // Kept in a local variable so that its state can still be read after the approval has
         // ended.
         auto operation = jit.activeApprovalOperation();
         jit.removeManagedPid(100, "ada", "admin");
         jit.cancelCurrentJITOperation();
         EXPECT_EQ(f.admins(), Members{"bob"});
         EXPECT_EQ(operation->state(), 6u);
         // Reaching the original due time must neither run the cancelled operation nor change its
         // state.
         f.clock->advance(600);
         EXPECT_EQ(operation->state(), 6u);
         EXPECT_EQ(jit.adminGroupMembershipForUser("ada"), 0);
       }},
      {"the active approval re-timed keeps one row and ends at the new time",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", QELJITOptionActiveApproval, 600));
         f.clock->advance(100);
         // The new time counts from now, not from the grant: kStart + 100 + 1000 gives kStart +
         // 1100. The row is replaced, so a restart finds a single time for this membership.
         jit.updateActiveApprovalAccessTimeWith(1000);
         EXPECT_EQ(f.store->loadRows(),
                   (std::vector<QELJITStoredRow>{{"ada", 100, "admin", 12, kStart + 1100}}));
         EXPECT_EQ(jit.entryForUser("ada", "admin")->timeToRemove, kStart + 1100);
         // Now at kStart + 700, past the first due time of kStart + 600. The earlier timer must
         // not have ended the membership.
         f.clock->advance(600);
         EXPECT_EQ(f.admins(), (Members{"bob", "ada"}));
         f.clock->advance(400);
         EXPECT_EQ(f.admins(), Members{"bob"});
         // Once released, re-timing writes nothing that a restart would act on.
         jit.updateActiveApprovalAccessTimeWith(1000);
         EXPECT_TRUE(f.store->loadRows().empty());
         EXPECT_EQ(f.clock->pendingCount(), 0u);
       }},
      {"a provisioned membership stays when released",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "developers", 0, 60));
         // Loaded after the grant, so the membership is both counted by the manager and
         // provisioned.
         jit.directory().loadProvisionedManagedGroups(
             {*testing_support::contractFromBody<zv::ProvisionedUserGroupResourceContract>(
                 "<Name>devs</Name><AccountName>developers</AccountName>"
                 "<IncludeProvisionedUsers><ProvisionedAccount><AccountName>ada</AccountName>"
                 "</ProvisionedAccount></IncludeProvisionedUsers>")});
         EXPECT_EQ(jit.directory().removeUser("ada", "developers"),
                   QELJITMembershipResult::NotManaged);
         // The release gives up the reference and the entry but leaves the directory alone, so the
         // only change recorded is the original add.
         jit.removeManagedPid(100);
         EXPECT_EQ(f.directory->members("developers"), Members{"ada"});
         EXPECT_EQ(jit.referenceCountForUser("ada", "developers"), std::nullopt);
         EXPECT_EQ(f.directory->changes(), Members{"add ada developers"});
       }},
      {"a forced cleanup ends everything once",
       [](JitManagerFixture& f, QELJITManager& jit) {
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", QELJITOptionActiveApproval, 600));
         EXPECT_TRUE(jit.manageUser("ada", 200, "admin", QELJITOptionRemoveOnExit, 600));
         EXPECT_TRUE(jit.manageUser("ada", 100, "developers", 0, 600));
         // Ends entries that would otherwise wait for a timer or an exit, including the two that
         // share the admin membership.
         jit.cleanup(true);
         EXPECT_EQ(f.admins(), Members{"bob"});
         EXPECT_EQ(f.directory->members("developers"), Members{});
         EXPECT_TRUE(f.store->loadRows().empty());
         EXPECT_EQ(jit.activeApprovalOperation()->state(), 6u);
         EXPECT_TRUE(jit.groupMembershipForUser("ada").empty());
         EXPECT_EQ(jit.referenceCountForUser("ada", "admin"), std::nullopt);
       }},
      {"a lost row does not stop the grant",
       [](JitManagerFixture& f, QELJITManager& jit) {
         // The entry and its timer live in memory, so the membership still ends on time although
         // no row was written.
         f.store->failing = true;
         EXPECT_TRUE(jit.manageUser("ada", 100, "admin", 0, 60));
         f.clock->advance(60);
         EXPECT_EQ(f.admins(), Members{"bob"});
       }},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    JitManagerFixture fixture;
    scenario.run(fixture, fixture.start());
  }
}

TEST(QELJITManagerTest, ForcedCleanupOfOneMembershipHeldTwiceRemovesOnceThenFindsNoMember) {
  testing_support::LogCapture log;
  JitManagerFixture fixture;
  auto& jit = fixture.start();
  EXPECT_TRUE(jit.manageUser("ada", 100, "admin", 0, 60));
  EXPECT_TRUE(jit.manageUser("ada", 200, "admin", 0, 60));
  jit.cleanup(true);
  // Forced cleanup asks the directory for both entries instead of stopping while a reference is
  // left. The first request removes ada and the second finds her gone.
  EXPECT_EQ(log->count("Removed 'ada' as a member of 'sudo'."), 1u);
  EXPECT_EQ(log->count("User record 'ada' is not a member of 'sudo'."), 1u);
}

TEST(QELJITManagerTest, WithoutALocalNodeNothingIsGranted) {
  JitManagerFixture fixture;
  // Has to come before start, since the node is opened while the manager is created.
  fixture.directory->setAvailable(false);
  auto& jit = fixture.start();
  EXPECT_FALSE(jit.manageUser("ada", 100, "admin", 0, 60));
  EXPECT_TRUE(jit.groupMembershipForUser("ada").empty());
  EXPECT_TRUE(fixture.store->loadRows().empty());
}

TEST(QELJITManagerTest, RestartEndsEachStoredMembershipOnceAtItsTime) {
  JitManagerFixture fixture;
  // Defines sudo anew over the fixture's group, so that ada is already a member as an earlier
  // manager would have left her.
  fixture.directory->addGroup("sudo", 27, {"bob", "ada"});
  fixture.directory->addGroup("ops", 40, {"ada", "bob"});
  fixture.directory->addGroup("qa", 41, {"ada"});
  fixture.directory->addGroup("legacy", 42, {"bob"});
  fixture.directory->addGroup("builders", 43, {"ada"});
  // pid 300 no longer runs; 100 and 200 do.
  fixture.store->setRows({
      {"ada", 300, "builders", 4, kStart + 500},   // its process is gone: ends now
      {"ada", 100, "qa", 1 | 4, kStart - 10},      // remove on exit: kept past its time
      {"bob", 200, "ops", 4, kStart - 1},          // expired: ends now, with pid 200's others
      {"ada", 200, "ops", 4, kStart + 50},         // goes with pid 200's expired row
      {"ada", 100, "admin", 4 | 8, kStart + 100},  // re-timed twice: the latest time holds
      {"ada", 100, "admin", 8, kStart + 300},
      {"ada", 100, "admin", 8, kStart + 200},
      {"bob", 100, "legacy", 0, kStart + 400},  // older form without bit 4: still ended
  });
  auto& jit = fixture.start();
  EXPECT_EQ(fixture.directory->changes(),
            (Members{"remove ada ops", "remove bob ops", "remove ada builders"}));
  // The three admin rows of pid 100 become one entry with one reference. Counting each row would
  // leave references behind and keep ada in the group after the timer.
  EXPECT_EQ(jit.referenceCountForUser("ada", "admin"), 1);
  EXPECT_EQ(jit.adminGroupMembershipForUser("ada"), 12);
  // The latest of 100, 300 and 200 wins, wherever it stands among the rows, and the delay is what
  // remains from kStart.
  EXPECT_EQ(jit.activeApprovalOperation()->delay(), std::chrono::seconds(300));
  // Eight rows less pid 200's two and pid 300's one. The three admin rows are merged in memory but
  // not in the store.
  EXPECT_EQ(fixture.store->loadRows().size(), 5u);  // pid 100's rows stay

  fixture.clock->advance(299);
  EXPECT_EQ(fixture.admins(), (Members{"bob", "ada"}));
  fixture.clock->advance(1);
  EXPECT_EQ(fixture.admins(), Members{"bob"});
  // The clock reaches kStart + 400, when the legacy row falls due.
  fixture.clock->advance(100);
  EXPECT_EQ(fixture.directory->members("legacy"), Members{});
  // Flags 5 include remove on exit, so this row has no timer and waits for pid 100 although its
  // time had passed before the start.
  EXPECT_EQ(fixture.store->loadRows(),
            (std::vector<QELJITStoredRow>{{"ada", 100, "qa", 5, kStart - 10}}));
  jit.removeManagedPid(100);
  EXPECT_EQ(fixture.directory->members("qa"), Members{});
  EXPECT_TRUE(fixture.store->loadRows().empty());
  // Three removals at the start, then sudo, legacy and qa, one for each membership.
  EXPECT_EQ(fixture.directory->changes().size(), 6u);
}

TEST(QELJITManagerTest, ATimerAndAnExitTogetherReleaseOnce) {
  platform::DirectorySettings::set({});
  // Which side wins depends on thread timing, so many rounds are run to meet both orders.
  for (int round = 0; round < 50; ++round) {
    auto directory = std::make_shared<platform::RecordingDirectory>();
    directory->addUser("ada", 501, 20);
    directory->addGroup("sudo", 27);
    auto manager = QELJITManager::create({directory, std::make_shared<RecordingStore>(),
                                          std::make_shared<QELJITAsioClock>(2),
                                          [](std::int32_t) { return true; }});
    // Holds a second reference that must survive. If the timer and the exit both released pid
    // 100's entry, the count would fall from 2 to 0 and ada would be removed.
    ASSERT_TRUE(manager->manageUser("ada", 200, "admin", 0, 3600));
    // Its timer fires at once, while the process's exit is handled here.
    ASSERT_TRUE(manager->manageUser("ada", 100, "admin", QELJITOptionActiveApproval, 0));
    manager->removeManagedPid(100);
    auto timer = manager->activeApprovalOperation();
    // Waits for the timer's operation to finish, for at least a second at most rounds, so that the
    // checks below do not run while it is still releasing.
    for (int wait = 0; wait < 1000 && !timer->isFinished(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(timer->isFinished());
    // Whichever came first, pid 200 keeps its reference and the user stays.
    EXPECT_EQ(manager->referenceCountForUser("ada", "admin"), 1);
    EXPECT_EQ(directory->members("sudo"), Members{"ada"});
  }
}

TEST(QELJITManagerTest, RestartFromAnOlderDatabaseFileEndsEachMembershipOnce) {
  testing_support::TestRoot root;
  const auto file = QELJITDatabase::defaultDatabasePath();
  std::filesystem::create_directories(file.parent_path());
  // The older form: an index on the table and "remove_on_exit" where "flags" is now.
  testing_support::sqliteTool(
      file,
      "CREATE TABLE Users(user_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);"
      "CREATE TABLE ManagedPids(pid_id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER, user_id "
      "INTEGER, managed_group TEXT, remove_on_exit INTEGER, when_to_remove INTEGER);"
      "CREATE INDEX idx_ManagedPids_pid ON ManagedPids(pid);"
      "INSERT INTO Users(name) VALUES ('ada'), ('bob');"
      "INSERT INTO ManagedPids(pid, user_id, managed_group, remove_on_exit, when_to_remove) "
      "VALUES (300, 1, 'admin', 0, 1000500), (100, 2, 'ops', 1, 999990);");
  // The old remove_on_exit values 0 and 1 are read as flags, so bob's row arrives as flags 1,
  // remove on exit. Its time 999990 is kStart - 10, and ada's 1000500 is kStart + 500.
  std::shared_ptr<QELJITStore> database = QELJITDatabase::create(file);
  ASSERT_TRUE(database);
  // The active approval of pid 100, re-timed once by an earlier version.
  ASSERT_TRUE(database->addManagedEntry("ada", 100, "admin", 12, kStart + 100));
  // Adding writes a further row for the same membership, so the store now holds two times for it;
  // kStart + 300 is the one that counts.
  ASSERT_TRUE(database->addManagedEntry("ada", 100, "admin", 8, kStart + 300));

  JitManagerFixture fixture;
  fixture.directory->addGroup("sudo", 27, {"ada"});
  fixture.directory->addGroup("ops", 40, {"bob"});
  fixture.running->erase(200);  // 100 runs, 300 is gone
  auto manager = QELJITManager::create(
      {fixture.directory, database, fixture.clock,
       [running = fixture.running](std::int32_t pid) { return running->contains(pid); }});
  // Pid 300's membership is released; pid 100 still holds the same one.
  EXPECT_TRUE(fixture.directory->changes().empty());
  // Pids 300 and 100 both held ada's admin membership. Releasing pid 300 brings the count from 2
  // to 1, so the directory is not asked.
  EXPECT_EQ(manager->referenceCountForUser("ada", "admin"), 1);
  // Four rows less the one of pid 300.
  EXPECT_EQ(database->loadRows().size(), 3u);

  fixture.clock->advance(299);
  EXPECT_EQ(fixture.admins(), Members{"ada"});
  fixture.clock->advance(1);
  EXPECT_EQ(fixture.admins(), Members{});
  // Both of ada's rows go with her membership. Bob's is left because remove on exit ignores its
  // expired time, and its flags are stored unchanged.
  EXPECT_EQ(database->loadRows(),
            (std::vector<QELJITStoredRow>{{"bob", 100, "ops", 1, kStart - 10}}));
  // This path does not end with "/installer", so the exit releases bob's membership and deletes
  // its row.
  manager->processExited(100, "/usr/bin/make");
  EXPECT_EQ(fixture.directory->members("ops"), Members{});
  EXPECT_TRUE(database->loadRows().empty());
  EXPECT_EQ(fixture.directory->changes(), (Members{"remove ada sudo", "remove bob ops"}));
}
