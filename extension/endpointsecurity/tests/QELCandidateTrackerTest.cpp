/*
 * Feeds file events to the candidate tracker and checks which bundles and packages the execution
 * controller then holds as candidates, under which pid and at which path. The fixture registers a
 * fresh controller for each test; its helpers build a message and hand it straight to the tracker,
 * which changes the controller that `candidates()` reads back as text. Paths are written as
 * logical ones and mapped below a temporary root. The last test uses real events instead: it
 * mounts a tmpfs, runs mv and lets a fanotify client pass the rename on to the tracker.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"
#include "extension/endpointsecurity/QELCandidateTracker.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/FixtureBundle.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using platform::es::ActionType;
using platform::es::EventType;
using platform::es::FileRecord;
using platform::es::ProcessRecord;

using namespace std::chrono_literals;

// The controller's options return this pid as the Finder's, so a test can act as the Finder
// without one running.
constexpr pid_t kFinder = 777;

// File events as the second fanotify group reports them (real paths under a temporary root),
// against an execution controller of its own.
class QELCandidateTrackerTest : public ::testing::Test {
 protected:
  // The tracker is a member and thus built before this runs, so it depends on the controller being
  // registered here, ahead of the first event.
  void SetUp() override {
    controller = std::make_shared<QELExecutionController>(
        nullptr, QELExecutionController::Options{.finderProcessId = [] { return kFinder; }});
    ServiceContainer::registerService<QELExecutionController>(controller);
    for (const auto* folder :
         {"/Applications", "/Users/alice/Downloads", "/Users/alice/.Trash", "/System/Applications"})
      std::filesystem::create_directories(root / folder);
  }
  // The container outlives the test, so the controller is taken out before the next test registers
  // its own.
  void TearDown() override { ServiceContainer::registerService<QELExecutionController>(nullptr); }

  std::string real(const std::string& logical) { return (root / logical).string(); }
  // A directory by default, since bundles are directories. The record is made up from the path and
  // nothing has to exist there.
  FileRecord file(const std::string& logical, mode_t mode = S_IFDIR) {
    FileRecord record;
    record.path = real(logical);
    record.mode = mode;
    record.device = 1;
    record.inode = 42;
    return record;
  }
  ProcessRecord process(pid_t pid, const std::string& executable) {
    ProcessRecord record{pid, 1, 1501, 20, {}};
    record.executable.path = executable;
    return record;
  }
  // Calls the tracker directly, on the test's thread, so its effects can be checked right away.
  // The action is Notify even for the Auth types: the events report what happened and await no
  // answer.
  void deliver(EventType type, ProcessRecord actor, platform::es::EventPayload payload,
               int kind = 0) {
    tracker.processCandidate(std::make_shared<platform::es::Message>(
                                 type, ActionType::Notify, std::move(actor), std::move(payload)),
                             kind);
  }
  // The new name is the last part of the old path, so this moves without renaming:
  // /Applications/Foo.app into /Users/alice/.Trash becomes /Users/alice/.Trash/Foo.app.
  void move(const std::string& from, const std::string& toFolder, pid_t pid = 100) {
    platform::es::RenameEvent rename;
    rename.source = file(from);
    rename.directory = file(toFolder);
    rename.newName = std::filesystem::path(from).filename();
    deliver(EventType::AuthRename, process(pid, "/usr/bin/mv"), rename);
  }
  void remove(const std::string& path) {
    deliver(EventType::AuthUnlink, process(100, "/usr/bin/rm"),
            platform::es::UnlinkEvent{file(path), file(std::filesystem::path(path).parent_path())});
  }
  // "name:pid:logical source" of every candidate.
  std::vector<std::string> candidates() {
    // The map is shared with the controller and must be read under its mutex. Turning sources back
    // into logical paths keeps the temporary root out of the expected lines.
    std::lock_guard lock(controller->candidates().mutex);
    std::vector<std::string> lines;
    for (const auto& [key, held] : controller->candidates().value)
      lines.push_back(key + ":" + std::to_string(held->pid) + ":" +
                      platform::SystemRoot::logical(held->source).string());
    return lines;
  }
  // Empties the candidates alone; rights and the current package stay as they are.
  void clear() {
    std::lock_guard lock(controller->candidates().mutex);
    controller->candidates().value.clear();
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<QELExecutionController> controller;
  QELCandidateTracker tracker;
};

TEST_F(QELCandidateTrackerTest, MovesTowardsTheApplicationsFolderOrTheTrashLeaveCandidates) {
  using Lines = std::vector<std::string>;
  // Bundles leave a candidate when they enter the applications folder or the trash, named at their
  // new place with the mover's pid. A plain file entering the applications folder, a bundle
  // leaving the trash and a plain file leaving the applications folder leave none.
  const struct {
    const char* from;
    const char* to;
    Lines left;
  } cases[] = {
      {"/Users/alice/Downloads/Foo.app", "/Applications", {"Foo.app:100:/Applications/Foo.app"}},
      {"/Users/alice/Downloads/notes.txt", "/Applications", {}},
      {"/Applications/Bar.app", "/Users/alice/.Trash", {"Bar.app:100:/Users/alice/.Trash/Bar.app"}},
      {"/Users/alice/.Trash/Baz.app", "/Users/alice/Downloads", {}},
      {"/Applications/Tool", "/Users/alice/Downloads", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // Without this a bundle left by an earlier row would count as known, and known bundles are
    // followed wherever they go.
    clear();
    move(c.from, c.to);
    EXPECT_EQ(candidates(), c.left);
  }
  // A known bundle moved anywhere takes the mover and its new place.
  clear();
  move("/Users/alice/Downloads/Foo.app", "/Applications");
  // The target is neither the applications folder nor the trash, so the entry changes just because
  // the first move made the bundle known: pid 100 becomes 200.
  move("/Applications/Foo.app", "/Users/alice/Downloads/Sub", 200);
  EXPECT_EQ(candidates(), Lines{"Foo.app:200:/Users/alice/Downloads/Sub/Foo.app"});
}

// The events arrive once the bundle has moved: its candidate names the bundle where it now
// lies, so that the plug-in's question about it can be evaluated.
TEST_F(QELCandidateTrackerTest, AMovedBundlesCandidateDescribesTheBundleAtItsNewPlace) {
  // Already in its new place when the event is read.
  const auto executable =
      testing_support::writeBundle(root / "/Applications/Foo.app", "com.example.foo");
  // The bundle exists at the target alone, so a candidate that named the old path could not lead
  // to its executable.
  move("/Users/alice/Downloads/Foo.app", "/Applications");
  const auto held = controller->candidateWithName("Foo.app");
  ASSERT_NE(held, nullptr);
  const auto process = QELProcInfo::initWithCandidate(*held);
  ASSERT_NE(process, nullptr);
  ASSERT_NE(process->fileInfo, nullptr);
  EXPECT_EQ(process->fileInfo->path(), executable.string());
}

TEST_F(QELCandidateTrackerTest, DeletionsDropCandidatesExceptBundlesInTheApplicationsFolder) {
  // In the trash both names are dropped. In Downloads the bundle is dropped but the plain name
  // stays, and in the applications folder even the bundle stays.
  const struct {
    const char* removed;
    bool dropped;
  } cases[] = {
      {"/Applications/Foo.app", false},      {"/Users/alice/.Trash/Foo.app", true},
      {"/Users/alice/.Trash/Foo", true},     {"/Users/alice/Downloads/Foo.app", true},
      {"/Users/alice/Downloads/Foo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    clear();
    // Both names are queued each time, so a removal has something to match. No source is set,
    // which leaves the name to match by.
    for (const auto* name : {"Foo.app", "Foo"}) {
      auto held = std::make_shared<QELCandidate>();
      held->name = name;
      controller->queueCandidate(held);
    }
    remove(c.removed);
    const auto left = candidates();
    const auto name = std::filesystem::path(c.removed).filename().string();
    // The colon ends the name: "Foo.app:0:" begins with "Foo" but not with "Foo:", so a surviving
    // bundle is not taken for the plain file.
    EXPECT_EQ(std::ranges::none_of(
                  left, [&](const std::string& line) { return line.starts_with(name + ":"); }),
              c.dropped);
  }
}

TEST_F(QELCandidateTrackerTest, InstallerPackageOpensAndInstallerExits) {
  const auto package = "/Users/alice/Downloads/Tool.PKG";
  const auto opened = [&](pid_t pid, const std::string& executable, mode_t mode = S_IFREG) {
    deliver(EventType::NotifyOpen, process(pid, executable),
            platform::es::OpenEvent{file(package, mode), 0}, 1);
  };
  // Neither counts: cat is no installer, and the second open is by an installer but of a
  // directory, not a regular file. No right is granted either.
  opened(300, "/usr/bin/cat");
  opened(300, "/usr/sbin/installer", S_IFDIR);
  EXPECT_TRUE(candidates().empty());
  EXPECT_FALSE(controller->evaluateRight(QELCandidateTracker::kInstallRight, 300));

  opened(300, "/usr/sbin/installer");
  EXPECT_EQ(candidates(), std::vector<std::string>{"Tool.PKG:300:" + std::string(package)});
  EXPECT_TRUE(controller->evaluateRight(QELCandidateTracker::kInstallRight, 300));
  // Another installer opening it takes the candidate over.
  opened(301, "/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer");
  EXPECT_EQ(candidates(), std::vector<std::string>{"Tool.PKG:301:" + std::string(package)});

  // The candidate belongs to 301 by now, so the exit of 300 changes nothing. The exit of 301 drops
  // the candidate and clears the current package.
  controller->setCurrentPKG(real(package));
  tracker.installerExited(300);
  EXPECT_EQ(candidates().size(), 1u);
  EXPECT_EQ(controller->currentPKG(), real(package));
  tracker.installerExited(301);
  EXPECT_TRUE(candidates().empty());
  EXPECT_EQ(controller->currentPKG(), "");
}

// The installer-open client's calls on the registered controller: its packages are package
// candidates under their file names, recorded by the controller's rules, and a denied install
// drops them by path.
TEST_F(QELCandidateTrackerTest, TheInstallerOpenClientsPackagesArePackageCandidates) {
  const auto calls = executionControllerOpenCalls();
  const auto package = real("/Users/alice/Downloads/Tool.pkg");
  // A finished evaluation records the package under the given pid and returns it.
  EXPECT_EQ(calls->recordPackageCandidate({"Tool.pkg", package, 300, 1, 1501, 20, 42}, false), 300);
  // A second record still being evaluated (pid 0) never takes the Installer's place.
  calls->recordPackageCandidate({"Tool.pkg", package, 300, 1, 1501, 20, 42}, true);
  const auto held = controller->candidateWithName("Tool.pkg");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->type, QELCandidate::kTypePackage);
  EXPECT_EQ(held->name, "Tool.pkg");
  EXPECT_EQ(held->pid, 300);
  EXPECT_TRUE(calls->hasCandidateNamed("Tool.pkg"));
  EXPECT_EQ(calls->removeCandidatesWithSource(package), std::vector<std::string>{"Tool.pkg"});
  EXPECT_TRUE(candidates().empty());
}

TEST_F(QELCandidateTrackerTest, CreationsAndFinderListingsFollowTheBundle) {
  // A listing needs both a bundle outside the system folder and the Finder as reader; the first
  // two events each fail one of these conditions.
  const auto finder =
      process(kFinder, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder");
  // Listings of bundles outside the system folder by the Finder become candidates.
  deliver(EventType::NotifyReaddir, finder,
          platform::es::ReaddirEvent{file("/System/Applications/Calc.app")});
  deliver(EventType::NotifyReaddir, process(500, "/usr/bin/ls"),
          platform::es::ReaddirEvent{file("/Users/alice/Downloads/Foo.app")});
  EXPECT_TRUE(candidates().empty());
  deliver(EventType::NotifyReaddir, finder,
          platform::es::ReaddirEvent{file("/Users/alice/Downloads/Foo.app")});
  const auto fromFinder = "Foo.app:" + std::to_string(kFinder) + ":/Users/alice/Downloads/Foo.app";
  EXPECT_EQ(candidates(), std::vector<std::string>{fromFinder});

  // A new name of a known bundle elsewhere: the creator's copy is queued, and taken only from
  // a process that may replace it.
  {
    // With another pid in place, the Finder's creation event has a visible effect: 600 goes back
    // to the Finder's 777, while the source stays in Downloads. The later copy by 601 changes
    // nothing, and Other.app is not a known bundle, so it adds no entry.
    std::lock_guard lock(controller->candidates().mutex);
    controller->candidates().value["Foo.app"]->pid = 600;
  }
  deliver(EventType::AuthCreate, finder,
          platform::es::CreateEvent{file("/Users/alice/Desktop"), "Foo.app"});
  EXPECT_EQ(candidates(), std::vector<std::string>{fromFinder});
  deliver(EventType::AuthCreate, process(601, "/usr/bin/cp"),
          platform::es::CreateEvent{file("/Users/alice/Desktop"), "Foo.app"});
  EXPECT_EQ(candidates(), std::vector<std::string>{fromFinder});
  deliver(EventType::AuthCreate, process(602, "/usr/bin/cp"),
          platform::es::CreateEvent{file("/Users/alice/Desktop"), "Other.app"});
  EXPECT_EQ(candidates().size(), 1u);
}

// Real file events: a program moves a bundle into the applications folder of a system root on
// a tmpfs the test mounts, and the second fanotify group's rename event leaves its candidate.
TEST_F(QELCandidateTrackerTest, ABundleARealProgramMovesIntoTheApplicationsFolderIsACandidate) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  // Mounting needs rights that the test may not have, so a failure skips the test instead of
  // failing it.
  if (!scratch) GTEST_SKIP() << "fanotify candidate test skipped: " << scratch.error();
  const auto top = (*scratch)->path();
  platform::SystemRoot::setRootForTesting(top);
  // No leading slash here: joining a std::filesystem path with an absolute one would discard `top`
  // and point at the machine's own folder.
  std::filesystem::create_directories(top / "Applications");
  testing_support::writeBundle(top / "Users/alice/Downloads/Foo.app", "com.example.foo");
  auto client = platform::es::FanotifyClient::create(
      [this](platform::es::Client&, const platform::es::MessageRef& message) {
        tracker.processCandidate(message, 0);
      },
      platform::es::ClientOptions{10s, 1024}, platform::es::FanotifyOptions{{top.string()}});
  if (!client) {
    platform::SystemRoot::setRootForTesting(root.path());
    GTEST_SKIP() << "fanotify candidate test skipped: no fanotify client here";
  }
  // Subscribed before mv starts, as a rename made earlier would go unreported. Writing the bundle
  // beforehand is no matter, since renames alone are asked for.
  const EventType renames[] = {EventType::AuthRename};
  ASSERT_TRUE((*client)->subscribe(renames));

  // Source and target lie on the same tmpfs, so mv can rename the bundle instead of copying and
  // deleting it, and a rename event results. A failed exec gives exit status 127, which the check
  // after the wait catches.
  const pid_t mover = ::fork();
  if (mover == 0) {
    const std::string from = (top / "Users/alice/Downloads/Foo.app").string();
    const std::string to = (top / "Applications").string();
    ::execl("/bin/mv", "mv", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(mover, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::shared_ptr<QELCandidate> held;
  // The event may be handled after mv has ended, so the candidate is looked for every 10 ms for up
  // to 5 s.
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
    held = controller->candidateWithName("Foo.app");
  // The client goes first, so that no event is handled under the restored root. Both steps precede
  // the assertions on the candidate, which would otherwise leave the process-wide root on the
  // scratch mount when they fail.
  client->reset();
  platform::SystemRoot::setRootForTesting(root.path());

  ASSERT_NE(held, nullptr) << "no candidate after the move";
  EXPECT_EQ(held->pid, mover);
  EXPECT_EQ(held->source, (top / "Applications/Foo.app").string());
  const auto process = QELProcInfo::initWithCandidate(*held);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->fileInfo->path(), (top / "Applications/Foo.app/Contents/MacOS/main").string());
}

}  // namespace
}  // namespace qel
