// What a hostile local user tries against launch decisions, on real launches: fanotify on a
// tmpfs mounted for the test, qeld's application with its one dispatcher, the controller over a
// policy set that denies one file by name and another by digest. Each trick ends in an exec that
// must not get through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/tests/LaunchPrograms.h"
#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/Eventually.h"
#include "testing/support/ScratchTmpfs.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 126;  // the exit status of an exec the agent denied

using launch_programs::contentsOf;
using launch_programs::runFromShell;
using launch_programs::writeProgram;

// `program` with the loader it names replaced by `loader` (no longer than the original).
std::string namingLoader(const std::string& program, const std::string& loader) {
  platform::UniqueFd fd(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  const auto original = platform::es::programInterpreterOfFile(fd.get()).value_or("");
  auto patched = program;
  const auto at = patched.find(original + '\0');
  if (original.empty() || at == std::string::npos || loader.size() > original.size()) return {};
  patched.replace(at, original.size(), loader + std::string(original.size() - loader.size(), '\0'));
  return patched;
}

class FanotifyAttacksTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    auto mounted = testing_support::ScratchTmpfs::mount();
    if (!mounted) GTEST_SKIP() << "fanotify test skipped: " << mounted.error();
    scratch = std::move(*mounted);
    dir = scratch->path();
    allowed = contentsOf("/bin/true");      // exits 0
    hashDenied = contentsOf("/bin/false");  // exits 1 should it ever run
    platform::UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    systemLoader = dir / "ld.so";
    writeProgram(systemLoader,
                 contentsOf(platform::es::programInterpreterOfFile(self.get()).value_or("")));
    writeProgram(dir / "false", hashDenied);
    const auto sha1 = QELFileInfo::initWithPath((dir / "false").string()).value()->SHA1();
    ASSERT_TRUE(sha1);

    using contract_tests::idList;
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("FileSpecificationFilterContract", "F_NAME", "<FileSpec>denied</FileSpec>"),
        item("FileHashFilterContract", "F_HASH",
             "<Sha1Hashes><a:string>" + QELHelperMethods::base64StringFromHex(*sha1) +
                 "</a:string></Sha1Hashes><IsIncludeFilter>true</IsIncludeFilter>"),
        // The test runs as root: only policies for all processes see its launches.
        policy("P_NAME", "deny by name", 1,
               idList("PositiveFileFilterIds", {"F_NAME"}) +
                   idList("ApplicationActionIds", {"DENY"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
        policy("P_HASH", "deny by digest", 2,
               idList("PositiveFileFilterIds", {"F_HASH"}) +
                   idList("ApplicationActionIds", {"DENY"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
    });
    ASSERT_TRUE(reload({"P_NAME", "P_HASH"}));
    events = QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);
    application = qel_testing::InProcessApplication::start(
        [&](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          platform::es::FanotifyOptions fanotify;
          fanotify.mounts = {dir.string()};
          // The copy of the loader on the watched mount stands for the system's own.
          fanotify.systemLoaders = std::vector<std::string>{systemLoader.string()};
          auto client = platform::es::FanotifyClient::create(
              std::move(handler), platform::es::ClientOptions{20s, 1024}, std::move(fanotify));
          if (!client) return std::unexpected(client.error());
          return std::move(*client);
        },
        QELExecutionController::Options{&current, events.get()},
        {.retryPause = 0s, .notPermittedPause = 0s, .exitProcess = [](int) {}});
    if (!application) GTEST_SKIP() << "fanotify test skipped: no fanotify client here";
    manager = (*application)->eventProvider();
  }
  void TearDown() override {
    manager.reset();
    application.reset();
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IExecutionControllerService>(nullptr);
    ServiceContainer::registerService<IEventControllerService>(nullptr);
  }

  static int trick(std::vector<std::string> command) {
    command.insert(command.begin(), ZV_LAUNCH_TRICKS);
    return runFromShell(command);
  }
  fs::path program(const std::string& name, const std::string& bytes) {
    writeProgram(dir / name, bytes);
    return dir / name;
  }

  std::unique_ptr<testing_support::ScratchTmpfs> scratch;
  fs::path dir;
  fs::path systemLoader;
  std::string allowed;
  std::string hashDenied;
  std::unique_ptr<QELEventController> events;
  std::unique_ptr<qel_testing::InProcessApplication> application;
  std::shared_ptr<QELEndpointSecurityManager> manager;
};

// The name is gone or another file's by the time the launch is decided: the file decided is
// still the one the kernel runs, for digest and name rules alike.
TEST_F(FanotifyAttacksTest, TheFileDecidedIsTheFileThatRuns) {
  const struct Case {
    const char* what;
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {"an allowed program, deleted", {"exec-deleted", program("a/ok", allowed)}, 0},
      {"digest-denied, deleted", {"exec-deleted", program("b/hd", hashDenied)}, kRefused},
      {"name-denied, deleted", {"exec-deleted", program("c/denied", allowed)}, kRefused},
      {"digest-denied, renamed over",
       {"exec-renamed-over", program("d/hd", hashDenied), program("d/twin", allowed)},
       kRefused},
      {"name-denied, renamed over",
       {"exec-renamed-over", program("e/denied", allowed), program("e/twin", allowed)},
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trick(c.command), c.status);
  }
  EXPECT_EQ(manager->heldMessages(), 0u);
}

// A process in a mount namespace of its own chooses the names its files have there: rules judge
// the name a file has in the agent's namespace, and trivial tools are known by identity.
TEST_F(FanotifyAttacksTest, ANameMadeInAnotherMountNamespaceDecidesNothing) {
  writeProgram(dir / "view/innocent", allowed);
  const auto fakeTools = dir / "tools";
  const auto impostor = program("tools/pluginkit", hashDenied);
  const struct Case {
    const char* what;
    std::vector<std::string> command;
  } cases[] = {
      {"digest-denied, bound at an innocent name",
       {"exec-bound", program("f/hd", hashDenied), (dir / "view/innocent").string(),
        (dir / "view/innocent").string()}},
      {"name-denied, bound at an innocent name",
       {"exec-bound", program("g/denied", allowed), (dir / "view/innocent").string(),
        (dir / "view/innocent").string()}},
      {"digest-denied, shown as a quick-allowed tool",
       {"exec-bound", fakeTools.string(), "/usr/bin", "/usr/bin/pluginkit"}},
      // Had the impostor been allowed and cached as the tool, it would now run from here.
      {"the impostor at its own name", {impostor.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.command.front() == "exec-bound" ? trick(c.command) : runFromShell(c.command),
              kRefused);
  }
}

// A path longer than the kernel can show is as truncated as one too long for the buffer.
TEST_F(FanotifyAttacksTest, APathLongerThanTheKernelShowsIsDenied) {
  EXPECT_EQ(trick({"exec-deep", dir.string(), (dir / "false").string()}), kRefused);
  testing_support::LogCapture log;
  EXPECT_EQ(trick({"exec-deep", dir.string(), program("ok", allowed).string()}), kRefused);
  EXPECT_TRUE(log->contains("Path is truncated, deny"));
}

// Only the system's loaders are let through as a program's loader, only within the exec that
// opens them; any other interpreter is a launch of its own.
TEST_F(FanotifyAttacksTest, OnlyTheSystemsLoadersRunUnevaluatedAndOnlyForTheirExec) {
  const auto deniedLoader = program("l/denied", contentsOf(systemLoader));
  const auto victim = program("v/victim", allowed);
  const auto local = program("local", namingLoader(allowed, systemLoader.string()));
  ASSERT_FALSE(contentsOf(local).empty());
  // A loader denied by name runs as no program's loader.
  EXPECT_EQ(runFromShell({program("uses-denied", namingLoader(allowed, deniedLoader.string()))}),
            kRefused);
  // Naming an ordinary program as a loader makes it none: it still runs on its own.
  runFromShell({program("uses-victim", namingLoader(allowed, victim.string()))});
  EXPECT_EQ(runFromShell({victim.string()}), 0);
  // The system's loader follows a program it was named by...
  EXPECT_EQ(runFromShell({local.string()}), 0);
  // ...but an exec the kernel failed after its allow leaves nothing for a direct start of it.
  EXPECT_EQ(trick({"exec-loader-after-failed", local.string(), systemLoader.string(),
                   program("after/hd", hashDenied).string()}),
            kRefused);
  EXPECT_EQ(runFromShell({systemLoader.string(), (dir / "a-program").string()}), kRefused);
  EXPECT_EQ(manager->heldMessages(), 0u);
}

// A file made large enough that its digest cannot be made in time is denied, naming its size,
// rather than let through at the deadline.
TEST_F(FanotifyAttacksTest, AProgramPaddedPastWhatADecisionReadsIsDenied) {
  const auto padded = program("padded", allowed);
  fs::resize_file(padded, LaunchFacts::kMostDigestBytes + 4096);  // sparse: nothing is written
  testing_support::LogCapture log;
  EXPECT_EQ(runFromShell({padded.string()}), kRefused);
  EXPECT_TRUE(log->contains(std::to_string(LaunchFacts::kMostDigestBytes + 4096) + " bytes"));
}

// A file system mounted after the start, below the watched mount, is watched as it appears, and
// let go once unmounted.
TEST_F(FanotifyAttacksTest, AFileSystemMountedLaterIsWatchedAsItAppears) {
  auto& client = dynamic_cast<platform::es::FanotifyClient&>(manager->client());
  const auto before = client.watchedFileSystems();
  const auto later = dir / "later";
  fs::create_directories(later);
  ASSERT_EQ(::mount("tmpfs", later.c_str(), "tmpfs", MS_NODEV, "size=16m"), 0);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{later};
  ASSERT_TRUE(testing_support::eventually([&] { return client.watchedFileSystems() > before; }));
  writeProgram(later / "hd", hashDenied);
  EXPECT_EQ(runFromShell({(later / "hd").string()}), kRefused);
  ASSERT_EQ(::umount2(later.c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return client.watchedFileSystems() == before; }));
}

// A process in a mount namespace of its own is followed from its first launch: what it mounts
// there afterwards is watched before it can start anything from it.
TEST_F(FanotifyAttacksTest, AFileSystemMountedInAnotherNamespaceIsWatchedAsItAppears) {
  auto& client = dynamic_cast<platform::es::FanotifyClient&>(manager->client());
  const auto shell = program("sh", contentsOf("/bin/sh"));
  const auto elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const auto ready = dir / "ready";
  const auto go = dir / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Held open both ways, so neither end waits for the other to open.
  platform::UniqueFd readyEnd(::open(ready.c_str(), O_RDWR | O_CLOEXEC));
  platform::UniqueFd goEnd(::open(go.c_str(), O_RDWR | O_CLOEXEC));
  const auto script = "mount -t tmpfs tmpfs " + elsewhere.string() + " && cp " +
                      (dir / "false").string() + " " + (elsewhere / "hd").string() +
                      " && echo mounted > " + ready.string() + " && read answer < " + go.string() +
                      " && exec " + (elsewhere / "hd").string();
  const auto before = client.watchedFileSystems();
  const pid_t child = ::fork();
  if (child == 0) {
    const char* argv[] = {
        ZV_LAUNCH_TRICKS, "exec-in-new-namespace", shell.c_str(), "-c", script.c_str(), nullptr};
    ::execv(ZV_LAUNCH_TRICKS, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  pollfd mounted{readyEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&mounted, 1, 20000), 1) << "the other namespace never mounted";
  EXPECT_TRUE(testing_support::eventually([&] { return client.watchedFileSystems() > before; }));
  ASSERT_EQ(::write(goEnd.get(), "go\n", 3), 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kRefused);
}

}  // namespace
}  // namespace qel
