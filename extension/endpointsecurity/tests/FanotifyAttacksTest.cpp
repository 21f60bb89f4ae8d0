// What a hostile local user tries against launch decisions, on real launches: fanotify on a
// tmpfs mounted for the test, qeld's application with its one dispatcher, the controller over a
// policy set that denies one file by name and another by digest. Each trick ends in an exec that
// must not get through.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/tests/LaunchPrograms.h"
#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/ExecStage.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/DescriptorLimits.h"
#include "testing/support/Eventually.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 126;  // the exit status of an exec the agent denied
constexpr uid_t kNobody = 65534;
// The launches one user may hold at once here: well below what the tests' floods start.
constexpr std::size_t kLaunchesPerUser = 600;

using launch_programs::contentsOf;
using launch_programs::runFromShell;
using launch_programs::writeProgram;
using testing_support::LastDescriptors;
using testing_support::LowerDescriptorLimit;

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

// The file a loaded object was read from (its own path on this machine).
std::string fileOfObjectHolding(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : std::string();
}

// The program headers of a 64-bit ELF file (this machine's loader, in these tests).
std::vector<Elf64_Phdr> segmentsOf(const std::string& elf) {
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (std::size_t index = 0; index < segments.size(); ++index)
    std::memcpy(&segments[index], elf.data() + header.e_phoff + index * sizeof(Elf64_Phdr),
                sizeof(Elf64_Phdr));
  return segments;
}

// Where a 64-bit ELF file keeps the bytes at a virtual address (its loadable segments).
std::optional<std::size_t> offsetOfAddress(const std::string& elf, std::uint64_t address) {
  for (const auto& segment : segmentsOf(elf)) {
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address < segment.p_vaddr + segment.p_filesz)
      return segment.p_offset + (address - segment.p_vaddr);
  }
  return std::nullopt;
}

// A 64-bit loader with the name its dynamic section gives it (DT_SONAME) changed; empty when it
// names none.
std::string withItsNameChanged(std::string elf) {
  for (const auto& segment : segmentsOf(elf)) {
    if (segment.p_type != PT_DYNAMIC) continue;
    std::optional<std::uint64_t> strings, name;
    for (std::size_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= elf.size();
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, elf.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
      if (entry.d_tag == DT_SONAME) name = entry.d_un.d_val;
    }
    const auto at = strings ? offsetOfAddress(elf, *strings + name.value_or(0)) : std::nullopt;
    if (!name || !at || elf[*at] == '\0') return {};
    elf[*at] = elf[*at] == 'x' ? 'y' : 'x';
    return elf;
  }
  return {};
}

// A 64-bit program with one byte of its code changed: where it can, a byte of the padding between
// functions (the displacement of a ten-byte no-op), so that it still runs.
std::string withOneTextByteChanged(std::string elf) {
  for (const auto& segment : segmentsOf(elf)) {
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X) || segment.p_filesz == 0) continue;
    const std::string_view code(elf.data() + segment.p_offset, segment.p_filesz);
    const auto padding =
        code.find(std::string_view("\x66\x2e\x0f\x1f\x84\x00\x00\x00\x00\x00", 10));
    const auto at =
        segment.p_offset + (padding != std::string_view::npos ? padding + 6 : segment.p_filesz - 1);
    elf[at] = static_cast<char>(elf[at] ^ 1);
    return elf;
  }
  return {};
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
        item("FileSpecificationFilterContract", "F_FOLDER",
             "<FilePath>" + (dir / "deny").string() + "</FilePath>"),
        item("FileSpecificationFilterContract", "F_TREE",
             "<FilePath>" + (dir / "pub/deny").string() +
                 "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>"),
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
        policy("P_FOLDER", "deny by folder", 3,
               idList("PositiveFileFilterIds", {"F_FOLDER"}) +
                   idList("ApplicationActionIds", {"DENY"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
        policy("P_TREE", "deny by folder and below", 4,
               idList("PositiveFileFilterIds", {"F_TREE"}) +
                   idList("ApplicationActionIds", {"DENY"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
    });
    ASSERT_TRUE(reload({"P_NAME", "P_HASH", "P_FOLDER", "P_TREE"}));
    events = QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);
    startAgent();
    if (!application) GTEST_SKIP() << "fanotify test skipped: no fanotify client here";
  }
  // qeld's application over fanotify on the scratch mount: it watches once this returns.
  void startAgent() {
    application = qel_testing::InProcessApplication::start(
        [&](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          platform::es::FanotifyOptions fanotify;
          fanotify.mounts = {dir.string()};
          // The copy of the loader on the watched mount stands for the system's own.
          fanotify.systemLoaders = std::vector<std::string>{systemLoader.string()};
          // Root's launches are kept by pid while a test times them, until it has looked at them
          // (a kept launch keeps its descriptors: another user's flood is never kept).
          auto keeping = [launches = launches, handler](platform::es::Client& client,
                                                        const platform::es::MessageRef& message) {
            if (message->eventType() == platform::es::EventType::AuthExec &&
                message->process().euid == 0) {
              std::lock_guard lock(launches->mutex);
              if (launches->kept) launches->byPid[message->process().pid] = message;
            }
            handler(client, message);
          };
          auto client = platform::es::FanotifyClient::create(
              std::move(keeping), platform::es::ClientOptions{20s, 1024}, std::move(fanotify));
          if (!client) return std::unexpected(client.error());
          return std::move(*client);
        },
        QELExecutionController::Options{&current, events.get()},
        {.fallbackMargin = fallbackMargin,
         .retryPause = 0s,
         .notPermittedPause = 0s,
         .exitProcess = [](int) {},
         .launchesPerUser = kLaunchesPerUser});
    if (application) manager = (*application)->eventProvider();
  }
  void TearDown() override { stopAgent(); }
  // Ends qeld's application: its fanotify groups are closed, nothing watches launches.
  void stopAgent() {
    manager.reset();
    application.reset();
    // The services registered keep the event provider, and its client, alive.
    ServiceContainer::registerService<QELEventProvider>(nullptr);
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IExecutionControllerService>(nullptr);
    ServiceContainer::registerService<IEventControllerService>(nullptr);
  }

  static int trick(std::vector<std::string> command) {
    command.insert(command.begin(), ZV_LAUNCH_TRICKS);
    return runFromShell(command);
  }
  // A launch the agent held: from its execve call until its answer, and whether it waited for
  // the reader behind others' work, or its decision for a decision thread.
  struct HeldLaunch {
    std::chrono::nanoseconds time;
    bool waitedForAThread = false;
    bool waitedForTheReader = false;
  };
  // A launch of `program`; nothing when it did not run or its answer was not seen.
  std::optional<HeldLaunch> heldLaunchOf(const fs::path& program) {
    const auto stamps = dir / "stamps";
    fs::remove(stamps);
    {
      std::lock_guard lock(launches->mutex);
      launches->kept = true;
    }
    const int status = trick({"exec-timed", stamps.string(), program.string()});
    pid_t pid = 0;
    long long startedAt = 0;
    std::ifstream(stamps) >> pid >> startedAt;
    decltype(launches->byPid)::mapped_type message;
    {
      std::lock_guard lock(launches->mutex);
      const auto launch = launches->byPid.find(pid);
      if (launch != launches->byPid.end()) message = launch->second;
      launches->byPid.clear();
      if (status != 0 || !message) return std::nullopt;
    }
    // The answer is stamped once it is written, and the launch it lets go may end first: on a
    // busy machine the answering thread can wait that long for a processor.
    auto answeredAt = message->answeredAt();
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !answeredAt && std::chrono::steady_clock::now() < until;
         answeredAt = message->answeredAt())
      std::this_thread::sleep_for(1ms);
    if (!answeredAt) return std::nullopt;
    return HeldLaunch{answeredAt->time_since_epoch() - std::chrono::nanoseconds(startedAt),
                      message->waitedForADecisionThread(), message->waitedForTheReader()};
  }
  // The time the agent holds each launch of `program`, one after the other, until `done`
  // (what the machine spends starting the launcher and the program is left out: this one is
  // busy), how many did not run or were not seen, and how many waited for a decision thread or
  // for the reader behind others' work.
  struct Held {
    std::vector<std::chrono::nanoseconds> times;  // sorted
    int missed = 0;
    int waitedForAThread = 0;
    int waitedForTheReader = 0;
  };
  Held heldLaunchesUntil(const std::atomic<bool>& done, const fs::path& program) {
    Held held;
    while (!done) {
      if (const auto one = heldLaunchOf(program)) {
        held.times.push_back(one->time);
        held.waitedForAThread += one->waitedForAThread ? 1 : 0;
        held.waitedForTheReader += one->waitedForTheReader ? 1 : 0;
      } else {
        ++held.missed;
      }
    }
    std::sort(held.times.begin(), held.times.end());
    return held;
  }
  // None of another user's launches waited for the reader behind others' work, nor for a
  // decision thread. How long they took is printed, not bounded: a loaded machine holds up any
  // launch by itself (the reader busy with another user's work held every one for seconds).
  static void expectNoneWaitedBehindOthers(const Held& held, const std::string& during) {
    ASSERT_FALSE(held.times.empty());
    const auto ms = [](std::chrono::nanoseconds time) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
    };
    std::printf(
        "Another user's launches during %s: %zu, median %lld ms, 99th percentile %lld ms; %d "
        "waited for the reader behind others' work, %d for a decision thread\n",
        during.c_str(), held.times.size(), ms(held.times[held.times.size() / 2]),
        ms(held.times[held.times.size() - 1 - held.times.size() / 100]), held.waitedForTheReader,
        held.waitedForAThread);
    EXPECT_EQ(held.waitedForTheReader, 0)
        << held.waitedForTheReader << " of another user's " << held.times.size()
        << " launches during " << during << " waited for the reader behind others' work";
    EXPECT_EQ(held.waitedForAThread, 0)
        << held.waitedForAThread << " of another user's " << held.times.size()
        << " launches during " << during << " waited for a decision thread";
  }
  // Why an ordinary user cannot have namespaces of their own here (the test then skips), or
  // nothing.
  static std::optional<std::string> noUserNamespacesFor(uid_t uid) {
    if (trick({"as-user-in-own-namespace", std::to_string(uid), "/bin/true"}) == 0)
      return std::nullopt;
    return "uid " + std::to_string(uid) + " cannot make user namespaces here";
  }
  platform::es::FanotifyClient& client() {
    return dynamic_cast<platform::es::FanotifyClient&>(manager->client());
  }
  // What a trick's shell script runs once it has mounted: it says so on the FIFO "ready", then
  // waits for a word on the FIFO "go" (both in the watched folder, open to every user).
  std::string saysMountedThenWaits() const {
    return "echo mounted > " + (dir / "ready").string() + " && read answer < " +
           (dir / "go").string();
  }
  // The device of the file system mounted at `point` as process `pid` sees it (in its own mount
  // namespace, through its root); nothing when it cannot be read.
  static std::optional<dev_t> deviceAt(pid_t pid, const fs::path& point) {
    struct stat status {};
    const auto seen = "/proc/" + std::to_string(pid) + "/root" + point.string();
    if (::stat(seen.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
  }
  // Runs a trick whose script mounts a file system at `point` and then starts a program from it;
  // it is told to go on once that file system is watched (the test fails when it is not in
  // time). The trick's exit status.
  int mountsThenStarts(const fs::path& point, std::vector<std::string> command) {
    for (const auto* name : {"ready", "go"}) {
      const auto fifo = dir / name;
      if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chmod(fifo.c_str(), 0666) != 0) return -1;
    }
    // Held open both ways, so neither end waits for the other to open.
    platform::UniqueFd readyEnd(::open((dir / "ready").c_str(), O_RDWR | O_CLOEXEC));
    platform::UniqueFd goEnd(::open((dir / "go").c_str(), O_RDWR | O_CLOEXEC));
    command.insert(command.begin(), ZV_LAUNCH_TRICKS);
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(ZV_LAUNCH_TRICKS, argv.data());
      ::_exit(127);
    }
    pollfd mounted{readyEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&mounted, 1, 120000), 1) << "nothing was mounted";
    // The trick execs the script's shell, which stays the child, so the child's root shows the
    // namespace it mounted in.
    const auto device = deviceAt(child, point);
    EXPECT_TRUE(device) << "the file system mounted cannot be seen";
    EXPECT_TRUE(device && testing_support::eventually([&] { return client().watches(*device); }))
        << "the file system mounted is not watched";
    int status = 0;
    if (::write(goEnd.get(), "go\n", 3) != 3 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The policy "P_HOLD" (not yet enabled): launches from the folder "hold" wait for an
  // administrator's approval.
  void addHoldPolicy() {
    using contract_tests::idList;
    database().add({
        item("DisplayAdvancedMessageContract", "HOLD", "<MessageType>4</MessageType>"),
        item("FileSpecificationFilterContract", "F_HOLD",
             "<FilePath>" + (dir / "hold").string() + "</FilePath>"),
        policy("P_HOLD", "hold for an approval", 5,
               idList("PositiveFileFilterIds", {"F_HOLD"}) +
                   idList("ApplicationActionIds", {"HOLD"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
    });
  }
  fs::path program(const std::string& name, const std::string& bytes) {
    writeProgram(dir / name, bytes);
    return dir / name;
  }
  // A loopback port whose server the approval checks ask: one that never accepts (each check
  // waits its whole timeout), or one that refuses at once. Held until the test ends.
  int approvalServer(bool accepts) {
    server = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (accepts && ::listen(server.get(), 1) != 0) ||
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return -1;
    return ntohs(address.sin_port);
  }
  struct Flood {
    int ran = -1;  // of the flood's launches
    Held others;   // root's launches meanwhile
  };
  // As nobody, `count` programs at once that "P_HOLD" holds for an approval, asked of the
  // server at `port`, while root launches a program one launch after another; every one of the
  // flood is answered. Root's program is larger than the reader decides itself, so each of its
  // launches is decided in root's turn of the decision threads, beside the flood's user's. With
  // `descriptors`, this process may open only about that many more once the policies are read.
  Flood floodOfHeldLaunches(int count, int port, std::optional<int> descriptors = std::nullopt) {
    const auto first = program("hold/0", allowed);
    for (int index = 1; index < count; ++index)
      fs::create_hard_link(first, dir / "hold" / std::to_string(index));
    testing_support::writeFile(root / "/etc/velmora/timing.json",
                               R"({"approvalRequestTimeout": 2})");
    addHoldPolicy();
    auto configuration =
        configurationEnabling({"P_NAME", "P_HASH", "P_FOLDER", "P_TREE", "P_HOLD"});
    configuration["baseUrl"] = "https://127.0.0.1:" + std::to_string(port) + "/";
    writeConfiguration(configuration);
    if (!configurator.reloadConfigData()) return {};
    const auto launched = program("open/large", allowed);
    fs::resize_file(launched, QELEndpointSecurityManager::kReaderDigestBytes + 4096);  // sparse
    std::optional<LowerDescriptorLimit> limit;
    if (descriptors) limit.emplace(*descriptors);
    Flood flood;
    std::atomic<bool> done{false};
    std::thread launching([&] {
      flood.ran =
          trick({"flood", std::to_string(kNobody), (dir / "hold").string(), std::to_string(count)});
      done = true;
    });
    flood.others = heldLaunchesUntil(done, launched);
    launching.join();
    std::printf(
        "A flood of %d held launches: %d ran; another user's launches meanwhile: %zu, of which %d "
        "waited for a decision thread\n",
        count, flood.ran, flood.others.times.size(), flood.others.waitedForAThread);
    return flood;
  }

  struct Launches {
    std::mutex mutex;
    bool kept = false;
    std::map<pid_t, platform::es::MessageRef> byPid;
  };
  std::shared_ptr<Launches> launches = std::make_shared<Launches>();
  // When the service's own fallback answers a launch, before its deadline.
  std::chrono::nanoseconds fallbackMargin = 2s;
  platform::UniqueFd server;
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
      {"name-denied, its name gone but another kept",
       {"exec-linked-away", program("h/denied", allowed), (dir / "h/kept").string()},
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

// A launch under way when qeld starts watching (at boot, or as every unit restarts at once)
// shows qeld only its loader's launch: the program still runs. A process that was there before
// and starts the loader itself once qeld watches is refused as any other.
TEST_F(FanotifyAttacksTest, ALaunchBegunBeforeTheServiceWatchedRunsWithItsLoader) {
  if (!platform::es::kernelStacksReadable())
    GTEST_SKIP() << "kernel stacks cannot be read here: such a loader is decided like any other";
  const auto local = program("local", namingLoader(allowed, systemLoader.string()));
  ASSERT_FALSE(contentsOf(local).empty());
  const std::weak_ptr<QELEndpointSecurityManager> stopped = manager;
  stopAgent();
  ASSERT_TRUE(stopped.expired()) << "the stopped service still watches";

  // A group of the test's own holds the exec's first read of the program, after its open and
  // before the kernel opens its loader.
  platform::UniqueFd holder(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder) << std::strerror(errno);
  if (::fanotify_mark(holder.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, local.c_str()) != 0)
    GTEST_SKIP() << "reads cannot be held here: " << std::strerror(errno);
  // Both launch from a shell that has exec'd, as a service's or user's would.
  testing_support::ChildProcess straddling({"/bin/sh", "-c", "exec \"$@\"", "sh", local.string()});
  testing_support::ChildProcess direct(
      {"/bin/sh", "-c", "read word && exec \"$@\"", "sh", systemLoader.string(), local.string()});
  pollfd held{holder.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&held, 1, 30000), 1) << "the launch never reached its program's first read";
  alignas(fanotify_event_metadata) char buffer[4096];
  ASSERT_GT(::read(holder.get(), buffer, sizeof buffer), 0);
  const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  platform::UniqueFd heldFile(event->fd);
  ASSERT_EQ(event->pid, straddling.pid());
  ASSERT_EQ(platform::es::execStageOfProcess(straddling.pid()),
            platform::es::ExecStage::OpensProgram);

  startAgent();
  ASSERT_TRUE(application);
  holder.reset();  // lets the exec go on: its group gone, nothing of it is held any more
  const auto ran = straddling.wait(60s);
  ASSERT_TRUE(ran) << "the launch still waits";
  EXPECT_TRUE(WIFEXITED(*ran) && WEXITSTATUS(*ran) == 0) << straddling.standardError();

  ASSERT_TRUE(direct.write("go\n"));
  const auto refused = direct.wait(60s);
  ASSERT_TRUE(refused) << "the loader's launch still waits";
  EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == kRefused) << direct.standardError();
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

// A user who brings the service down to its last descriptors (the few that reading a launch
// takes) leaves it reading launches but unable to open their files again for digests: a program
// denied by its digest is denied all the same, with a line saying why, where a filter would have
// counted the digest it cannot make as no match.
TEST_F(FanotifyAttacksTest, ADigestThatCannotBeMadeLetsNoLaunchThrough) {
  EXPECT_EQ(runFromShell({program("warm", allowed).string()}), 0);
  testing_support::LogCapture log;
  // Another thread of the agent may take one of the last descriptors first: the kernel then
  // refuses the launch before any digest is tried, and the user tries again.
  for (int attempt = 0; attempt < 5 && !log->contains("its digest could not be made"); ++attempt) {
    const LastDescriptors last(2);  // the launch's event and its process's pidfd
    ASSERT_TRUE(last) << "the descriptors could not be used up";
    EXPECT_EQ(runFromShell({(dir / "false").string()}), kRefused);
  }
  EXPECT_TRUE(log->contains("its digest could not be made")) << "the digest was made after all";
  EXPECT_EQ(runFromShell({(dir / "false").string()}), kRefused);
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
  const auto shell = program("sh", contentsOf("/bin/sh"));
  const auto elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_EQ(
      mountsThenStarts(elsewhere,
                       {"exec-in-new-namespace", shell.string(), "-c",
                        "mount -t tmpfs tmpfs " + elsewhere.string() + " && cp " +
                            (dir / "false").string() + " " + (elsewhere / "hd").string() + " && " +
                            saysMountedThenWaits() + " && exec " + (elsewhere / "hd").string()}),
      kRefused);
}

// A loader is known by what the file is, wherever it lies: a copy of the system's loader, even
// changed a little, started on its own cannot run a denied program unseen. Files that merely
// resemble one are not taken for one.
TEST_F(FanotifyAttacksTest, ALoaderIsKnownByWhatItIsNotWhereItLies) {
  platform::UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  const auto loader = contentsOf(platform::es::programInterpreterOfFile(self.get()).value_or(""));
  ASSERT_FALSE(loader.empty());
  const auto renamed = withItsNameChanged(loader);
  const auto patched = withOneTextByteChanged(loader);
  ASSERT_FALSE(renamed.empty());
  ASSERT_FALSE(patched.empty());
  const auto nameDenied = program("c/denied", allowed);
  const auto hashDenied = dir / "false";
  const struct Loader {
    const char* what;
    std::string bytes;
  } loaders[] = {
      {"a copy of the loader", loader},
      {"a copy with its name changed", renamed},
      {"a copy with one byte of its code changed", patched},
  };
  for (const auto& copy : loaders) {
    SCOPED_TRACE(copy.what);
    const auto started = program("home/ld-" + std::to_string(&copy - loaders), copy.bytes);
    EXPECT_EQ(runFromShell({started.string(), nameDenied.string()}), kRefused);
    EXPECT_EQ(runFromShell({started.string(), hashDenied.string()}), kRefused);
  }

  const struct Other {
    const char* what;
    std::string file;
  } others[] = {
      {"a static position-independent program", ZV_STATIC_PIE_PROGRAM},
      {"a static position-independent program that exports its symbols",
       ZV_EXPORTING_STATIC_PIE_PROGRAM},
      {"the C library, which runs on its own",
       fileOfObjectHolding(reinterpret_cast<void*>(&::fprintf))},
      {"an ordinary shared library", fileOfObjectHolding(reinterpret_cast<void*>(&std::terminate))},
      {"an ordinary program", "/bin/true"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    ASSERT_FALSE(other.file.empty());
    const auto started =
        program("home/other-" + std::to_string(&other - others), contentsOf(other.file));
    EXPECT_NE(runFromShell({started.string()}), kRefused);
  }
  EXPECT_EQ(manager->heldMessages(), 0u);
}

// A program moved out of a folder denied by path while its launch waits (after execve began,
// before the agent read the event) is judged by every name it had meanwhile, among them the one
// it was started by; moved between names decided alike, it runs.
TEST_F(FanotifyAttacksTest, AProgramMovedWhileItsLaunchWaitsIsJudgedByTheNameItStartedBy) {
  const auto denied = program("deny/moved", allowed);
  fs::create_directories(dir / "open");
  EXPECT_EQ(trick({"exec-then-move", denied.string(), (dir / "open/moved").string(), "100"}), 0);
  const auto free = program("open/free", allowed);
  EXPECT_GE(trick({"exec-then-move", free.string(), (dir / "open/freed").string(), "100"}), 50);
}

// A user renames a folder above a program denied by its folder while its launch waits, and back,
// again and again: the program's own change time stays old, yet the launch is judged by the
// name it was started by, whether the folder renamed holds it or lies further up.
TEST_F(FanotifyAttacksTest, AFolderRenamedAboveAWaitingProgramHidesNoName) {
  const auto above = program("pub/deny/held", allowed);
  const auto further = program("pub/deny/a/b/held", allowed);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "pub"))
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((dir / "pub").c_str(), kNobody, kNobody), 0);
  // Well after the files were written, as a user's files usually are.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runFromShell({program("warm", allowed).string()}), 0);
  for (const auto& held : {above, further}) {
    SCOPED_TRACE(held.string());
    EXPECT_EQ(trick({"exec-then-move-folder", std::to_string(kNobody), held.string(),
                     (dir / "pub/deny").string(), (dir / "pub/free").string(), "50"}),
              0)
        << "of 50 starts, so many ran";
  }
}

// Renames made while nothing is launched (a package's installation makes thousands) are let go
// of as they are read: the next launch, of a file just made, still has its names known and runs.
TEST_F(FanotifyAttacksTest, ManyRenamesWhileNothingLaunchesLeaveTheNextLaunchItsName) {
  EXPECT_EQ(runFromShell({program("warm", allowed).string()}), 0);
  fs::create_directories(dir / "busy");
  EXPECT_EQ(trick({"rename-many-then-exec", (dir / "busy").string(), "6000",
                   (dir / "busy/installed").string(), "/bin/true"}),
            0);
}

// A user's own mount namespace is followed for as long as any process is in it, not only while
// the process first seen launching there lives: what the user mounts there afterwards is
// watched before anything is started from it.
TEST_F(FanotifyAttacksTest, AUsersNamespaceIsFollowedWhileAnyProcessIsInIt) {
  if (const auto why = noUserNamespacesFor(kNobody)) GTEST_SKIP() << *why;
  const auto watchedTrue = program("pub/true", allowed);
  const auto readable = program("pub/hd", hashDenied);
  ASSERT_EQ(::chmod(readable.c_str(), 0755), 0);
  const auto ns = (dir / "pub/ns").string();
  fs::create_directories(ns);
  EXPECT_EQ(
      mountsThenStarts(
          ns, {"as-user-in-own-namespace", std::to_string(kNobody), "/bin/sh", "-c",
               watchedTrue.string() + " && mount -t tmpfs x " + ns + " && cp " + readable.string() +
                   " " + ns + "/e && " + saysMountedThenWaits() + " && exec " + ns + "/e"}),
      kRefused);
}

// One user's 40 namespaces of 5,000 mounts each cost that user the watching of their own
// namespaces (one line names them) and hold nobody else's launch: none of another user's
// launches meanwhile waits for the reader while it follows mounts (they have a thread of their
// own), nor for a decision thread. The user's own program is larger than the reader decides
// itself, so that the reader does none of the user's work but hand it on.
TEST_F(FanotifyAttacksTest, OneUsersMountsHoldNobodyElsesLaunch) {
  if (const auto why = noUserNamespacesFor(kNobody)) GTEST_SKIP() << *why;
  constexpr int kNamespaces = 40;
  constexpr int kMounts = 5000;
  const auto resident = program("pub/sleep", contentsOf("/bin/sleep"));
  fs::resize_file(resident, QELEndpointSecurityManager::kReaderDigestBytes + 4096);  // sparse
  const auto binds = dir / "binds";
  for (int index = 0; index < kMounts; ++index)
    fs::create_directories(binds / std::to_string(index));
  const auto launched = program("open/ok", allowed);
  testing_support::LogCapture log;

  std::atomic<bool> done{false};
  int unmade = -1;
  std::thread storm([&] {
    unmade = trick({"mount-storm", std::to_string(kNobody), resident.string(),
                    std::to_string(kNamespaces), std::to_string(kMounts), binds.string()});
    done = true;
  });
  const auto held = heldLaunchesUntil(done, launched);
  storm.join();
  EXPECT_EQ(unmade, 0);
  EXPECT_EQ(held.missed, 0) << "launches did not run or were not seen";
  expectNoneWaitedBehindOthers(held, "one user's mounts");
  EXPECT_EQ(log->count("user " + std::to_string(kNobody)), 1u);
}

// A launch a policy holds for an approval, whose hold cannot be carried out (the approval request
// names the file's digest, and the file is larger than a decision reads), is denied at once
// rather than let run unheld.
TEST_F(FanotifyAttacksTest, AHoldThatCannotBeCarriedOutDeniesTheLaunch) {
  addHoldPolicy();
  // Alone: no filter makes the digest before the action asks for it.
  writeConfiguration(configurationEnabling({"P_HOLD"}));
  ASSERT_TRUE(configurator.reloadConfigData());
  const auto padded = program("hold/padded", allowed);
  fs::resize_file(padded, LaunchFacts::kMostDigestBytes + 4096);  // sparse: nothing is written
  testing_support::LogCapture log;
  EXPECT_EQ(runFromShell({padded.string()}), kRefused);
  EXPECT_TRUE(log->contains(
      "its action 'DisplayAdvancedMessageContract HOLD' (HOLD) could not be carried out"))
      << "the launch was not denied for its action";
}

// A user starts a flood of programs that a policy holds until an administrator approves them
// (names in a folder the policy covers), each of whose approval checks waits on a server that
// never answers: none runs unapproved (one still waiting behind the user's own earlier launches
// at its fallback is denied, naming the user), the user's launches past what one user may hold
// at once are denied (a line says so each time the user reaches it) so that the service keeps
// descriptors for everyone, and another user's launches all run, none of their decisions waiting
// for a decision thread behind the flood's (which take only their user's share of the threads). How
// long they take is the flood bench's to report.
TEST_F(FanotifyAttacksTest, AFloodOfHeldLaunchesRunsNoneUnapprovedAndHoldsNobodyElses) {
  const int port = approvalServer(/*accepts=*/true);
  ASSERT_GT(port, 0);
  testing_support::LogCapture log;
  // Fewer descriptors than the flood would hold, more than one user may hold.
  const LowerDescriptorLimit limit(static_cast<int>(3 * kLaunchesPerUser));
  const auto flood = floodOfHeldLaunches(1000, port);
  EXPECT_EQ(flood.ran, 0) << "held launches ran unapproved";
  EXPECT_EQ(flood.others.missed, 0) << "another user's launches were refused";
  ASSERT_FALSE(flood.others.times.empty());
  EXPECT_EQ(flood.others.waitedForAThread, 0)
      << flood.others.waitedForAThread << " of another user's " << flood.others.times.size()
      << " launches during the flood waited for a decision thread behind the flood's decisions";
  // How many of the flood's launches were held at once, and so which of them met the user's
  // bound or waited behind the user's own, depends on how fast the machine starts them: the lines
  // are counted, and only another user's must never be written.
  const auto nobody = std::to_string(kNobody);
  std::printf("lines: %zu of the user's bound, %zu of launches denied behind the user's own\n",
              log->count("User " + nobody + " holds"),
              log->count("behind earlier launches of user " + nobody));
  const auto others = std::to_string(::getuid());
  EXPECT_EQ(log->count("User " + others + " holds"), 0u) << "another user's launches were bounded";
  EXPECT_EQ(log->count("behind earlier launches of user " + others), 0u)
      << "another user's launches waited behind the flood";
}

// A user's flood of programs held for an approval, at a limit of descriptors that the user's own
// bound of held launches would use up: held launches leave the service its reserve of descriptors,
// so that none of another user's launches of a program no policy denies is refused (by the
// service, or by the kernel, which cannot hand over an event without a descriptor), while the
// flood's user, who holds the most, is denied further launches with a line.
TEST_F(FanotifyAttacksTest, AFloodOfHeldLaunchesLeavesDescriptorsForAnotherUsersLaunches) {
  const int port = approvalServer(/*accepts=*/true);
  ASSERT_GT(port, 0);
  testing_support::LogCapture log;
  // Fewer descriptors than the user's bound of held launches takes (two or more each).
  const auto flood = floodOfHeldLaunches(static_cast<int>(kLaunchesPerUser), port,
                                         static_cast<int>(kLaunchesPerUser));
  EXPECT_EQ(flood.ran, 0) << "held launches ran unapproved";
  EXPECT_EQ(flood.others.missed, 0)
      << flood.others.missed << " of another user's launches were refused";
  ASSERT_FALSE(flood.others.times.empty());
  EXPECT_GE(log->count("denying the launches of user " + std::to_string(kNobody) +
                       ", who holds the most"),
            1u);
}

// The service's own fallback comes after the launches' deadline, as it does when a flood keeps
// its threads busy past it.
class FanotifyLateFallbackTest : public FanotifyAttacksTest {
 protected:
  void SetUp() override {
    fallbackMargin = -2s;
    FanotifyAttacksTest::SetUp();
  }
};

// A user's flood of programs held for an approval, each check refused by the server at once:
// every evaluation returns at once and leaves its launch held for a person's answer that never
// comes. With the service's fallback late, the client's deadline answers them in its place: each
// is denied, with its line, and none runs.
TEST_F(FanotifyLateFallbackTest, HeldLaunchesNobodyAnswersAreDeniedAtTheDeadline) {
  const int port = approvalServer(/*accepts=*/false);
  ASSERT_GT(port, 0);
  testing_support::LogCapture log;
  const auto flood = floodOfHeldLaunches(300, port);
  EXPECT_EQ(flood.ran, 0) << "held launches ran when nobody answered them";
  EXPECT_GT(log->count("No answer by the deadline: denying AUTH_EXEC"), 0u);
  EXPECT_EQ(flood.others.missed, 0) << "another user's launches were refused";
}

// A user's launches of a program of 2 GiB, whose digests take seconds to make, take the user's
// own turn at the decision threads: the reader, which decides another user's launches of a small
// program meanwhile, makes none of them, and none of those launches waits for it behind the
// user's work, nor for a decision thread.
TEST_F(FanotifyAttacksTest, OneUsersDigestsHoldNobodyElsesLaunch) {
  constexpr int kLaunches = 32;
  const auto large = program("big/0", allowed);
  fs::resize_file(large, LaunchFacts::kMostDigestBytes);  // sparse: nothing is written
  for (int index = 1; index < kLaunches; ++index)
    fs::create_hard_link(large, dir / "big" / std::to_string(index));
  const auto launched = program("open/ok", allowed);
  std::atomic<bool> done{false};
  int ran = -1;
  std::thread loads([&] {
    ran = trick(
        {"flood", std::to_string(kNobody), (dir / "big").string(), std::to_string(kLaunches)});
    done = true;
  });
  const auto held = heldLaunchesUntil(done, launched);
  loads.join();
  std::printf("%d launches of a 2 GiB program: %d ran\n", kLaunches, ran);
  EXPECT_EQ(held.missed, 0) << "another user's launches were refused";
  expectNoneWaitedBehindOthers(held, "one user's digests of 2 GiB");
}

// A watched file system can be unmounted while the agent runs, whether root mounted it in the
// agent's namespace or a user in a namespace of their own: nothing of it is held open.
TEST_F(FanotifyAttacksTest, AWatchedFileSystemCanBeUnmountedWhileWatched) {
  const auto later = dir / "later";
  fs::create_directories(later);
  ASSERT_EQ(::mount("tmpfs", later.c_str(), "tmpfs", MS_NODEV, "size=16m"), 0);
  const auto device = deviceAt(::getpid(), later);
  ASSERT_TRUE(device);
  ASSERT_TRUE(testing_support::eventually([&] { return client().watches(*device); }));
  writeProgram(later / "hd", hashDenied);
  EXPECT_EQ(runFromShell({(later / "hd").string()}), kRefused);
  // The launch's own event holds its file until the agent is done with the launch: a moment.
  int unmounted = -1;
  testing_support::eventually([&] {
    unmounted = ::umount2(later.c_str(), 0);
    return unmounted == 0 || errno != EBUSY;
  });
  EXPECT_EQ(unmounted, 0) << "root's tmpfs could not be unmounted: " << std::strerror(errno);
  if (unmounted != 0) ::umount2(later.c_str(), MNT_DETACH);

  if (const auto why = noUserNamespacesFor(kNobody)) GTEST_SKIP() << *why;
  const auto watchedTrue = program("pub/true", allowed);
  const auto ns = (dir / "pub/unmounted").string();
  fs::create_directories(ns);
  EXPECT_EQ(
      mountsThenStarts(ns, {"as-user-in-own-namespace", std::to_string(kNobody), "/bin/sh", "-c",
                            watchedTrue.string() + " && mount -t tmpfs x " + ns + " && " +
                                saysMountedThenWaits() + " && umount " + ns}),
      0)
      << "the user's tmpfs could not be unmounted";
}

// However many file systems root mounts in the agent's namespace, and a user in namespaces the
// agent follows, each is watched and none costs the agent a descriptor: they cannot exhaust its
// descriptors, whatever its limit.
TEST_F(FanotifyAttacksTest, MountedFileSystemsCostTheAgentNoDescriptors) {
  if (const auto why = noUserNamespacesFor(kNobody)) GTEST_SKIP() << *why;
  constexpr int kNamespaces = 3;
  constexpr int kMounts = 400;
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = client().watchedFileSystems();
  const auto descriptorsBefore = openDescriptors();

  const auto roots = dir / "roots";
  for (int index = 0; index < kMounts; ++index) {
    const auto onto = roots / std::to_string(index);
    fs::create_directories(onto);
    ASSERT_EQ(::mount("tmpfs", onto.c_str(), "tmpfs", MS_NODEV, "size=64k"), 0);
  }
  const auto resident = program("pub/sleep", contentsOf("/bin/sleep"));
  const auto users = dir / "users";
  for (int index = 0; index < kMounts; ++index)
    fs::create_directories(users / std::to_string(index));
  for (const auto* name : {"storm-ready", "storm-go"}) {
    const auto fifo = dir / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  }
  platform::UniqueFd readyEnd(::open((dir / "storm-ready").c_str(), O_RDWR | O_CLOEXEC));
  platform::UniqueFd goEnd(::open((dir / "storm-go").c_str(), O_RDWR | O_CLOEXEC));
  int unmade = -1;
  std::thread storm([&] {
    unmade = trick({"mount-storm", std::to_string(kNobody), resident.string(),
                    std::to_string(kNamespaces), std::to_string(kMounts), users.string(), "tmpfs",
                    (dir / "storm-ready").string(), (dir / "storm-go").string()});
  });
  pollfd made{readyEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&made, 1, 60000), 1) << "the user's mounts were not made";
  const auto mounted = static_cast<std::size_t>(kMounts + kNamespaces * kMounts);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return client().watchedFileSystems() >= before + mounted; }, 60s))
      << client().watchedFileSystems() - before << " of " << mounted << " watched";
  const auto descriptorsWhileMounted = openDescriptors();
  EXPECT_EQ(::write(goEnd.get(), "go\n", 3), 3);
  storm.join();
  for (int index = 0; index < kMounts; ++index)
    ::umount2((roots / std::to_string(index)).c_str(), MNT_DETACH);
  EXPECT_EQ(unmade, 0);
  std::printf("descriptors: %ld before, %ld with %zu more file systems watched\n",
              static_cast<long>(descriptorsBefore), static_cast<long>(descriptorsWhileMounted),
              mounted);
  EXPECT_LT(descriptorsWhileMounted - descriptorsBefore, 64);
}

}  // namespace
}  // namespace qel
