#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "enforcement/policy/records/LaunchFacts.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/process/ThreadPriority.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using platform::es::AnswerSource;
using platform::es::EventType;
using platform::es::ExecEvent;
using platform::es::FakeClock;
using platform::es::ProcessRecord;
using platform::es::ScriptedClient;

constexpr pid_t kAgentPid = 500;
// A real file standing for a trivial system tool, recognised by its identity.
constexpr const char* kTrivialTool = "/bin/true";

// A manager on a scripted client with a fake clock; tasks run in place, or wait while
// `deferring` until runDeferred(). The decision callback answers each buffer with
// `policy(buffer)`, or leaves it held when that gives nothing.
struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedClient* client = nullptr;
  std::shared_ptr<QELEndpointSecurityManager> manager;
  std::vector<DecisionMessage> evaluated;
  // Each evaluated launch's parent name, as its decision would ask for it.
  std::vector<std::shared_ptr<LaunchFacts::ParentName>> parentNames;
  std::function<std::optional<std::int32_t>(const DecisionMessage&)> policy =
      [](const DecisionMessage&) { return kLaunchNoPolicy; };
  std::vector<std::int32_t> postResults;
  uid_t user = 1000;  // of the processes that launch
  // Launches' work and fallbacks handed to the decision threads wait here: threads all busy.
  bool deferring = false;
  std::vector<std::function<void()>> deferred;

  explicit Harness(QELEventProvider::Waits waits = QELEventProvider::Waits::Anywhere,
                   std::chrono::nanoseconds stopDecisionLimit = 5s) {
    QELEndpointSecurityManager::Options options;
    options.stopDecisionLimit = stopDecisionLimit;
    options.quickAllowPaths = {kTrivialTool};
    options.authDispatch = [this](std::function<void()> task) {
      if (deferring)
        deferred.push_back(std::move(task));
      else
        task();
    };
    options.notifyDispatch = [](std::function<void()> task) { task(); };
    manager = QELEndpointSecurityManager::create(
        [this](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          auto scripted = std::make_unique<ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{60s, 1024}, clock);
          client = scripted.get();
          return scripted;
        },
        {}, options);
    client->setAgentProcess(kAgentPid);
    client->setProcessName(1, "init");
    manager->listenForDecisionRequests(
        [this](DecisionMessage buffer) {
          evaluated.push_back(buffer);
          parentNames.push_back(LaunchFacts::current()->parentName);
          if (const auto answer = policy(buffer))
            postResults.push_back(manager->postAction(*answer, buffer));
        },
        waits);
  }

  // A launch of a file at `path`; with `itsOwnFile`, the file there now, else another one.
  platform::es::MessageRef launch(pid_t actor, std::string path,
                                  std::vector<std::string> arguments = {},
                                  bool programLoader = false, bool itsOwnFile = false,
                                  std::shared_ptr<const platform::ProcessHandle> process = nullptr,
                                  pid_t parent = 1) {
    ExecEvent exec;
    exec.target = ProcessRecord{actor, parent, user, 1000, {}};
    exec.process = std::move(process);
    exec.target.executable.device = 3;
    exec.target.executable.inode = static_cast<std::uint64_t>(actor);
    struct stat found {};
    if (itsOwnFile && ::stat(path.c_str(), &found) == 0) {
      exec.target.executable.device = found.st_dev;
      exec.target.executable.inode = found.st_ino;
    }
    exec.target.executable.path = std::move(path);
    exec.arguments = std::move(arguments);
    exec.programLoader = programLoader;
    return client->deliver(EventType::AuthExec, ProcessRecord{actor, 1, user, 1000, {}}, exec);
  }
  std::optional<ScriptedClient::RecordedAnswer> answerOf(const platform::es::MessageRef& m) {
    return client->answerFor(m->sequence());
  }
  void runDeferred() {
    deferring = false;
    for (auto& task : std::exchange(deferred, {})) task();
  }
};

TEST(QELEndpointSecurityManagerTest, EveryKindOfLaunchGetsItsAnswerAndCacheFlag) {
  struct Case {
    const char* what;
    pid_t pid;
    std::string path;
    std::optional<std::int32_t> policy;  // the evaluation's answer; nothing: it throws
    bool allow;
    bool cached;
    bool evaluated;
    bool programLoader = false;
    bool itsOwnFile = false;
  };
  const std::string longest(1023, 'p');
  const Case cases[] = {
      {"launched by pid 1", 1, "/usr/bin/anything", kLaunchDeny, true, true, false},
      {"a trivial tool", 10, kTrivialTool, kLaunchDeny, true, true, false, false, true},
      // A process in a mount namespace of its own can show any file under the tool's name.
      {"another file under a trivial tool's name", 11, kTrivialTool, kLaunchDeny, false, false,
       true},
      {"a spelling that only looks trivial", 12, "/bin/True", kLaunchDeny, false, false, true},
      {"a path of 1023 bytes", 13, "/" + longest.substr(1), kLaunchAllow, true, false, true},
      {"a path of 1024 bytes", 14, "/" + longest, kLaunchAllow, false, false, false},
      {"allowed", 15, "/bin/a", kLaunchAllow, true, false, true},
      {"denied", 16, "/bin/b", kLaunchDeny, false, false, true},
      {"no policy", 17, "/bin/c", kLaunchNoPolicy, true, false, true},
      {"an unknown answer", 18, "/bin/d", 99, true, false, true},
      {"the evaluation fails", 19, "/bin/e", std::nullopt, true, false, true},
      {"the agent's own process", kAgentPid, "/bin/f", kLaunchDeny, true, false, false},
      {"a loader on its own, no policy", 20, "/lib64/ld-linux-x86-64.so.2", kLaunchNoPolicy, false,
       false, true, true},
      {"a loader on its own, allowed", 21, "/lib64/ld-linux-x86-64.so.2", kLaunchAllow, true, false,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.policy = [&c](const DecisionMessage&) -> std::optional<std::int32_t> {
      if (!c.policy) throw std::runtime_error("evaluation failed");
      return c.policy;
    };
    const auto message = h.launch(c.pid, c.path, {}, c.programLoader, c.itsOwnFile);
    const auto answer = h.answerOf(message);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->answer.allow, c.allow);
    EXPECT_EQ(answer->answer.cache, c.cached);
    EXPECT_EQ(h.evaluated.size(), c.evaluated ? 1u : 0u);
    EXPECT_EQ(h.manager->heldMessages(), 0u);
    if (c.pid == kAgentPid) {
      EXPECT_EQ(answer->answer.source, AnswerSource::Muted);
    }
  }
}

// One user launching alone has the reader to itself, however long each decision takes; while
// another user launches too, a user who has taken more than a share of the reader's time has
// the next launches decided in that user's own turn, away from the reader.
TEST(QELEndpointSecurityManagerTest, TheReaderIsSharedOnlyWhileUsersLaunchSideBySide) {
  Harness h(QELEventProvider::Waits::HandsOnWaits);
  std::vector<std::pair<uid_t, bool>> decided;  // the user, and whether on the reader
  h.policy = [&](const DecisionMessage&) -> std::optional<std::int32_t> {
    decided.emplace_back(h.user, static_cast<bool>(LaunchFacts::current()->continueElsewhere));
    for (const auto until = std::chrono::steady_clock::now() + 3ms;
         std::chrono::steady_clock::now() < until;) {
    }
    return kLaunchAllow;
  };
  const auto onReader = [&](uid_t user) {
    return std::count(decided.begin(), decided.end(), std::pair{user, true});
  };
  for (pid_t pid = 100; pid < 120; ++pid) h.launch(pid, "/usr/bin/tool");
  EXPECT_EQ(onReader(1000), 20) << "a user alone was sent away from the reader";
  decided.clear();
  for (pid_t pid = 200; pid < 220; ++pid) {
    h.user = pid % 2 ? 2000 : 1000;
    h.launch(pid, "/usr/bin/tool");
  }
  ASSERT_EQ(decided.size(), 20u);
  EXPECT_LT(onReader(1000), 10) << "the user who took the reader's time kept it";
  EXPECT_TRUE(decided[1].second) << "the other user's first launch waited its turn";
}

// A launch's parent's name is read when its decision first asks for it, not before; a decision
// that goes on elsewhere has it read before, since the rest may run long after the launch.
TEST(QELEndpointSecurityManagerTest, TheParentsNameIsReadWhenTheDecisionFirstAsksForIt) {
  Harness h(QELEventProvider::Waits::HandsOnWaits);
  h.client->setProcessName(1, "launcher");
  h.launch(42, "/usr/bin/tool");
  h.client->setProcessName(1, "renamed");
  ASSERT_EQ(h.parentNames.size(), 1u);
  EXPECT_EQ(h.parentNames[0]->get(), "renamed");
  h.client->setProcessName(1, "renamed again");
  EXPECT_EQ(h.parentNames[0]->get(), "renamed");  // read once, then kept

  h.policy = [](const DecisionMessage&) -> std::optional<std::int32_t> {
    LaunchFacts::current()->continueElsewhere([] {});
    return std::nullopt;
  };
  h.client->setProcessName(1, "at the launch");
  h.launch(43, "/usr/bin/tool");
  h.client->setProcessName(1, "later");
  ASSERT_EQ(h.parentNames.size(), 2u);
  EXPECT_EQ(h.parentNames[1]->get(), "at the launch");
}

// The name is read by the parent's pid, so it counts only while the launching process (held by
// its pidfd) still has that parent: once the parent ended, its pid may be another process's.
TEST(QELEndpointSecurityManagerTest, AParentThatEndedLendsNoName) {
  int told[2], end[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(end), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent starts the launching process, tells its pid and ends once told to.
    ::close(end[1]);
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)!::write(told[1], &child, sizeof child);
    char nothing = 0;
    (void)!::read(end[0], &nothing, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(end[0]);
  pid_t launching = 0;
  ASSERT_EQ(::read(told[0], &launching, sizeof launching), static_cast<ssize_t>(sizeof launching));
  ::close(told[0]);
  auto held = platform::ProcessHandle::open(launching);
  ASSERT_TRUE(held);
  const auto process = std::make_shared<const platform::ProcessHandle>(std::move(*held));
  struct Ending {  // through its pidfd: never another process given its pid
    std::shared_ptr<const platform::ProcessHandle> process;
    ~Ending() { (void)process->signal(SIGKILL); }
  } ending{process};

  Harness h;
  h.client->setProcessName(parent, "parent");
  h.launch(launching, "/usr/bin/tool", {}, false, false, process, parent);
  h.launch(launching, "/usr/bin/tool", {}, false, false, process, parent);
  ASSERT_EQ(h.parentNames.size(), 2u);
  EXPECT_EQ(h.parentNames[0]->get(), "parent");

  ::close(end[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(testing_support::eventually([&] {
    const auto now = process->parentPid();
    return !now || *now != parent;
  }));
  // The scripted client still names the pid: only the check against the held process refuses.
  EXPECT_EQ(h.parentNames[1]->get(), "");
}

TEST(QELEndpointSecurityManagerTest, TheBufferCarriesTheLaunchFacts) {
  Harness h;
  h.client->setProcessName(1, "launcher");
  const std::string longArgument(5000, 'a');
  h.launch(42, "/usr/bin/tool", {"tool", "", "\xff\xfe", "ok", "\xed\xa0\x80"});
  h.launch(43, "/usr/bin/tool", {"tool", longArgument});
  ASSERT_EQ(h.evaluated.size(), 2u);
  const auto& first = h.evaluated[0];
  EXPECT_EQ(first.type, DecisionMessage::kTypeEvaluate);
  EXPECT_EQ(first.pathText(), "/usr/bin/tool");
  // Empty and undecodable arguments (invalid bytes, an encoded surrogate) are left out.
  EXPECT_EQ(first.argumentsText(), "tool\nok");
  // The parent's name is not in the buffer: the decision reads it when it asks (below).
  EXPECT_EQ(first.procNameText(), "");
  EXPECT_EQ(h.parentNames[0]->get(), "launcher");
  EXPECT_EQ(first.pid, 42);
  EXPECT_EQ(first.ppid, 1);
  EXPECT_EQ(first.euid, 1000u);
  EXPECT_EQ(first.vnodeId, (3ull << 32) | 42);
  EXPECT_EQ(h.evaluated[1].argumentsText().size(), 4095u);
}

TEST(QELEndpointSecurityManagerTest, AnswersFindTheirHeldLaunchOnce) {
  Harness h;
  h.policy = [](const DecisionMessage&) { return std::nullopt; };  // held for the user
  const auto message = h.launch(60, "/bin/held");
  EXPECT_EQ(h.manager->heldMessages(), 1u);
  EXPECT_FALSE(message->answered());
  EXPECT_EQ(h.manager->postAction(kLaunchDeny, h.evaluated[0]), 0);
  EXPECT_FALSE(h.answerOf(message)->answer.allow);
  EXPECT_EQ(h.manager->postAction(kLaunchAllow, h.evaluated[0]), 1);
  DecisionMessage nobody{};
  nobody.pid = 61;
  EXPECT_EQ(h.manager->postAction(kLaunchAllow, nobody), 1);
}

TEST(QELEndpointSecurityManagerTest, ASlowEvaluationIsOvertakenByTheFallback) {
  Harness h;
  h.policy = [&h](const DecisionMessage&) {
    h.clock->advance(58s);  // the evaluation takes until two seconds before the deadline
    return kLaunchDeny;
  };
  const auto message = h.launch(70, "/bin/slow");
  const auto answer = h.answerOf(message);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->answer.allow);
  EXPECT_FALSE(answer->answer.cache);
  ASSERT_EQ(h.postResults.size(), 1u);
  EXPECT_EQ(h.postResults[0],
            static_cast<std::int32_t>(platform::es::RespondResult::DuplicateResponse));
  EXPECT_EQ(h.manager->heldMessages(), 0u);
  EXPECT_EQ(h.client->answers().size(), 1u);
}

TEST(QELEndpointSecurityManagerTest, ALaunchHeldForTheUserIsDeniedBeforeTheDeadline) {
  Harness h;
  h.policy = [](const DecisionMessage&) { return std::nullopt; };
  const auto message = h.launch(80, "/bin/held");
  h.clock->advance(57s);
  EXPECT_FALSE(message->answered());
  h.clock->advance(1s);
  const auto answer = h.answerOf(message);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->answer.allow);
  EXPECT_FALSE(answer->answer.cache);
  EXPECT_EQ(answer->at, h.clock->now());
  EXPECT_EQ(h.manager->heldMessages(), 0u);
  EXPECT_EQ(h.manager->postAction(kLaunchAllow, h.evaluated[0]), 1);
  h.clock->advance(10s);  // the client's own deadline finds nothing left to answer
  EXPECT_EQ(h.client->answers().size(), 1u);
}

// A person answers only a few launches at once: once one user has kWaitingForAPersonPerUser
// launches waiting for an answer, the user's further launches that need one are denied as their
// evaluation returns, with one line, until fewer wait; the user's launches that need no person,
// and another user's, are decided as ever meanwhile.
TEST(QELEndpointSecurityManagerTest, OneUsersLaunchesWaitingForAPersonAreBounded) {
  constexpr auto kBound = QELEndpointSecurityManager::kWaitingForAPersonPerUser;
  testing_support::LogCapture log;
  Harness h;
  h.policy = [](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
    if (buffer.pathText() == "/bin/allowed") return kLaunchAllow;
    return std::nullopt;  // left for a person's answer
  };
  std::vector<platform::es::MessageRef> waiting;
  for (pid_t pid = 1000; pid < 1000 + static_cast<pid_t>(kBound); ++pid)
    waiting.push_back(h.launch(pid, "/bin/held"));
  const auto deniedAtOnce = [&h](const platform::es::MessageRef& message) {
    const auto answer = h.answerOf(message);
    return answer && !answer->answer.allow && !answer->answer.cache && answer->at == h.clock->now();
  };
  EXPECT_TRUE(deniedAtOnce(h.launch(3000, "/bin/held"))) << "past the bound";
  EXPECT_TRUE(deniedAtOnce(h.launch(3001, "/bin/held"))) << "further past the bound";
  EXPECT_EQ(log->count("ESM - User 1000 has " + std::to_string(kBound) +
                       " launches waiting for a person's answer: denying the user's further "
                       "launches that wait for one until fewer do"),
            1u);
  EXPECT_TRUE(h.answerOf(h.launch(3002, "/bin/allowed"))->answer.allow);
  h.user = 2000;
  EXPECT_TRUE(h.answerOf(h.launch(4000, "/bin/allowed"))->answer.allow);
  const auto anothersWaiting = h.launch(4001, "/bin/held");
  h.user = 1000;
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(),
                           [](const auto& message) { return message->answered(); }));
  EXPECT_FALSE(anothersWaiting->answered()) << "another user's launch was denied";
  // An answer makes room, and so does a deadline.
  EXPECT_EQ(h.manager->postAction(kLaunchDeny, h.evaluated[0]), 0);
  EXPECT_FALSE(h.launch(3003, "/bin/held")->answered());
  EXPECT_EQ(h.manager->heldMessages(), kBound + 1);
  h.clock->advance(58s);
  EXPECT_EQ(h.manager->heldMessages(), 0u);
  EXPECT_FALSE(h.launch(3004, "/bin/held")->answered());
}

// The service's own fallback comes late when its threads are all busy (a flood of launches):
// the client's deadline then answers in its place as the fallback would have. A launch its
// evaluation left held for a person's answer, or still waiting behind its own process's or its
// own user's earlier launches, is denied; a launch whose evaluation is still running, and an
// authorization of another kind not yet handled, is allowed as the deadline always did.
TEST(QELEndpointSecurityManagerTest, TheDeadlineAnswersALaunchAsItsLateFallbackWould) {
  struct Case {
    const char* what;
    QELEventProvider::Waits waits;
    // Delivers what it is about, with the decision threads busy from some point on.
    std::function<platform::es::MessageRef(Harness&)> start;
    bool allow;
  };
  const auto heldBehindItsProcess = [](Harness& h, bool earlier) {
    platform::es::MessageRef second;
    h.policy = [&h, &second](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
      if (buffer.pathText() != "/bin/first") return kLaunchDeny;
      second = h.launch(90, "/bin/second");
      h.deferring = true;
      h.clock->advance(61s);  // the evaluation outlasts the deadline of both
      return kLaunchDeny;
    };
    const auto first = h.launch(90, "/bin/first");
    return earlier ? first : second;
  };
  const Case cases[] = {
      {"held for a person's answer", QELEventProvider::Waits::Anywhere,
       [](Harness& h) {
         h.policy = [](const DecisionMessage&) { return std::nullopt; };
         auto message = h.launch(80, "/bin/held");
         h.deferring = true;
         return message;
       },
       false},
      {"still being evaluated", QELEventProvider::Waits::Anywhere,
       [&](Harness& h) { return heldBehindItsProcess(h, true); }, true},
      {"behind an earlier launch of its process", QELEventProvider::Waits::Anywhere,
       [&](Harness& h) { return heldBehindItsProcess(h, false); }, false},
      {"behind its user's earlier launches", QELEventProvider::Waits::HandsOnWaits,
       [](Harness& h) {
         h.deferring = true;
         h.policy = [](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
           if (LaunchFacts::mustNotWait(buffer.pid)) {
             LaunchFacts::current()->continueElsewhere([] {});
             return std::nullopt;
           }
           return kLaunchAllow;
         };
         return h.launch(100, "/bin/queued");
       },
       false},
      {"a file event not yet handled", QELEventProvider::Waits::Anywhere,
       [](Harness& h) {
         h.deferring = true;
         return h.client->deliver(EventType::AuthCreate, ProcessRecord{110, 1, 1000, 1000, {}},
                                  platform::es::CreateEvent{{"/tmp"}, "new"});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture log;
    Harness h(c.waits);
    const auto message = c.start(h);
    ASSERT_TRUE(message);
    h.clock->advance(61s);
    const auto answer = h.answerOf(message);
    ASSERT_TRUE(answer) << "nothing answered it at its deadline";
    EXPECT_EQ(answer->answer.source, AnswerSource::Deadline);
    EXPECT_EQ(answer->answer.allow, c.allow);
    EXPECT_FALSE(answer->answer.cache);
    const auto line = std::string("No answer by the deadline: ") +
                      (c.allow ? "allowing " : "denying ") +
                      std::string(platform::es::eventTypeName(message->eventType())) + " of pid " +
                      std::to_string(message->process().pid);
    EXPECT_EQ(log->count(line), 1u) << line;
    // The fallback, when it comes, finds nothing left to answer and no launch left held.
    h.runDeferred();
    const auto answers = h.client->answers();
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [&](const auto& each) { return each.sequence == message->sequence(); }),
              1);
    EXPECT_EQ(h.manager->heldMessages(), 0u);
    EXPECT_EQ(h.manager->waitingMessages(), 0u);
  }
}

TEST(QELEndpointSecurityManagerTest, ANewLaunchOfAPidReplacesItsStaleOneAndExitsDropThem) {
  Harness h;
  h.policy = [](const DecisionMessage&) { return std::nullopt; };
  const auto stale = h.launch(90, "/bin/first");
  const auto current = h.launch(90, "/bin/second");
  ASSERT_TRUE(h.answerOf(stale));
  EXPECT_FALSE(h.answerOf(stale)->answer.allow);
  EXPECT_FALSE(current->answered());
  EXPECT_EQ(h.manager->postAction(kLaunchAllow, h.evaluated[1]), 0);
  EXPECT_TRUE(h.answerOf(current)->answer.allow);

  const auto exiting = h.launch(91, "/bin/third");
  h.client->deliver(EventType::NotifyExit, ProcessRecord{91, 1, 0, 0, {}},
                    platform::es::ExitEvent{0});
  ASSERT_TRUE(h.answerOf(exiting));
  EXPECT_FALSE(h.answerOf(exiting)->answer.allow);
  EXPECT_EQ(h.manager->heldMessages(), 0u);
}

// At an orderly stop the launches waiting for a decision thread, or behind an earlier launch of
// their process, are decided as the threads decide them; only those still waiting when the
// stop's limit passes are denied, with one line giving their number. A launch left waiting for
// a person's answer is denied either way.
TEST(QELEndpointSecurityManagerTest, AnOrderlyStopDecidesTheLaunchesWaitingForADecisionThread) {
  for (const bool threadsFreeUp : {true, false}) {
    SCOPED_TRACE(threadsFreeUp ? "the decision threads free up" : "they stay busy");
    testing_support::LogCapture log;
    Harness h(QELEventProvider::Waits::HandsOnWaits, 300ms);
    h.deferring = true;
    h.policy = [&h](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
      const std::string path(buffer.pathText());
      const auto answer = path == "/bin/denied" ? kLaunchDeny : kLaunchAllow;
      if (path == "/bin/person") return std::nullopt;
      if (!LaunchFacts::mustNotWait(buffer.pid)) return answer;
      LaunchFacts::current()->continueElsewhere(
          [&h, buffer, answer] { h.manager->postAction(answer, buffer); });
      return std::nullopt;
    };
    const auto allowed = h.launch(120, "/bin/allowed");
    const auto denied = h.launch(121, "/bin/denied");
    const auto behind = h.launch(120, "/bin/behind");
    const auto person = h.launch(122, "/bin/person");
    ASSERT_EQ(h.deferred.size(), 2u);
    ASSERT_EQ(h.manager->waitingMessages(), 1u);
    std::thread stopping([&h] { h.manager->answerHeldMessagesOnStop(); });
    if (threadsFreeUp) {
      // Once the stop has begun (the order only matters to show the fault).
      std::this_thread::sleep_for(50ms);
      h.runDeferred();
    }
    stopping.join();
    h.runDeferred();
    const std::vector<std::pair<platform::es::MessageRef, bool>> expected = {
        {allowed, threadsFreeUp}, {denied, false}, {behind, threadsFreeUp}, {person, false}};
    for (const auto& [message, allow] : expected) {
      SCOPED_TRACE(message->process().pid);
      const auto answer = h.answerOf(message);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->answer.allow, allow);
      EXPECT_FALSE(answer->answer.cache);
    }
    EXPECT_EQ(log->count("ESM - Denied 3 launches still waiting for a decision on stopping"),
              threadsFreeUp ? 0u : 1u);
    EXPECT_EQ(log->count("still waiting for a decision on stopping"), threadsFreeUp ? 0u : 1u);
    EXPECT_EQ(h.manager->heldMessages(), 0u);
    EXPECT_EQ(h.manager->waitingMessages(), 0u);
  }
}

// The kernel reports an exit when a process's first thread ends while its others go on, and to a
// service in a container every exit of the machine by the pid outside, which may be one of the
// container's own: a report while the process the launch's event held still runs ends none of
// its launches, held for the user or waiting behind one being decided. One whose process has
// ended, or that holds none to tell by, is denied as ever.
TEST(QELEndpointSecurityManagerTest, AnExitEndsTheLaunchesOfAProcessOnlyOnceItHasEnded) {
  // A child held by its pidfd, that ends at once or when told.
  const auto child = [](bool ends) -> std::shared_ptr<const platform::ProcessHandle> {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!ends) ::pause();
      ::_exit(0);
    }
    auto held = platform::ProcessHandle::open(pid);
    if (!held) return nullptr;
    if (ends) ::waitpid(pid, nullptr, 0);
    return std::make_shared<const platform::ProcessHandle>(std::move(*held));
  };
  const auto running = child(false);
  const auto ended = child(true);
  ASSERT_TRUE(running && ended);
  struct Ending {
    std::shared_ptr<const platform::ProcessHandle> process;
    ~Ending() {
      (void)process->signal(SIGKILL);
      ::waitpid(process->pid(), nullptr, 0);
    }
  } ending{running};
  const struct Case {
    const char* what;
    std::shared_ptr<const platform::ProcessHandle> process;
    bool kept;
  } cases[] = {
      {"its process still runs", running, true},
      {"its process has ended", ended, false},
      {"no process to tell by", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    platform::es::MessageRef behind;
    std::size_t waitingBehind = 0;
    // The exits come while a launch of pid 93 is decided, another one of it waiting behind.
    h.policy = [&](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
      if (buffer.pathText() != "/bin/deciding") return std::nullopt;  // held for the user
      behind = h.launch(93, "/bin/behind", {}, false, false, c.process);
      waitingBehind = h.manager->waitingMessages();
      for (const pid_t pid : {92, 93})
        h.client->deliver(EventType::NotifyExit, ProcessRecord{pid, 1, 0, 0, {}},
                          platform::es::ExitEvent{0});
      return kLaunchAllow;
    };
    const auto held = h.launch(92, "/bin/held", {}, false, false, c.process);
    const auto deciding = h.launch(93, "/bin/deciding", {}, false, false, c.process);
    ASSERT_TRUE(behind);
    EXPECT_EQ(waitingBehind, 1u);
    ASSERT_TRUE(h.answerOf(deciding));
    EXPECT_EQ(h.answerOf(deciding)->answer.allow, c.kept);
    if (c.kept) {
      // The one behind was decided in turn, and left held for the user like the first.
      EXPECT_FALSE(held->answered());
      EXPECT_FALSE(behind->answered());
      EXPECT_EQ(h.manager->heldMessages(), 2u);
    } else {
      ASSERT_TRUE(h.answerOf(held) && h.answerOf(behind));
      EXPECT_FALSE(h.answerOf(held)->answer.allow);
      EXPECT_FALSE(h.answerOf(behind)->answer.allow);
      EXPECT_EQ(h.manager->heldMessages(), 0u);
    }
  }
}

TEST(QELEndpointSecurityManagerTest, FileEventsAreAllowedUncachedAndCacheFlushesReachTheClient) {
  Harness h;
  const auto clearsAtStart = h.client->cacheClears();
  EXPECT_EQ(clearsAtStart, 1u);  // listening starts with a flush
  std::vector<int> tracked;
  const auto create = h.client->deliver(EventType::AuthCreate, ProcessRecord{95, 1, 0, 0, {}},
                                        platform::es::CreateEvent{{"/tmp"}, "x"});
  EXPECT_TRUE(h.answerOf(create)->answer.allow);
  EXPECT_FALSE(h.answerOf(create)->answer.cache);
  EXPECT_TRUE(h.manager->flushCache());
  EXPECT_EQ(h.client->cacheClears(), 2u);
  EXPECT_EQ(h.client->subscriptions().size(),
            std::size(QELEndpointSecurityManager::kSubscribedEvents));
}

// Petitions reach the controller with the rights that decode; judgements with those refused.
struct RecordingController : EsExecutionControllerCalls {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  void saveServiceExecutionContext(const std::string& service, const std::string&) override {
    calls.push_back({"service", {service}});
  }
  void evaluateAuthorizationPetitionForBinary(DecisionMessage m,
                                              std::vector<std::string> rights) override {
    calls.push_back({"petition:" + std::string(m.pathText()), rights});
  }
  void evaluateAuthorizationJudgementForBinary(DecisionMessage m,
                                               std::vector<std::string> rights) override {
    calls.push_back({"judgement:" + std::string(m.pathText()), rights});
  }
};

TEST(QELEndpointSecurityManagerTest, PetitionsAndJudgementsReachTheController) {
  auto controller = std::make_shared<RecordingController>();
  auto clock = std::make_shared<FakeClock>();
  ScriptedClient* client = nullptr;
  QELEndpointSecurityManager::Options options;
  // The service launcher is recognised by the identity of the file at its path.
  options.serviceLauncherPath = kTrivialTool;
  struct stat launcher {};
  ASSERT_EQ(::stat(kTrivialTool, &launcher), 0);
  options.authDispatch = [](std::function<void()> task) { task(); };
  options.notifyDispatch = [](std::function<void()> task) { task(); };
  auto manager = QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto scripted = std::make_unique<ScriptedClient>(std::move(handler),
                                                         platform::es::ClientOptions{}, clock);
        client = scripted.get();
        return scripted;
      },
      {controller, {}}, options);
  manager->listenForDecisionRequests([](DecisionMessage) {});
  std::istringstream script(
      R"({"type": "NOTIFY_AUTHORIZATION_PETITION", "pid": 5, "actorPath": "/bin/p", "rights": ["system.a", "", "system.b"]})"
      "\n"
      R"({"type": "NOTIFY_AUTHORIZATION_PETITION", "pid": 6, "actorPath": "/bin/p", "rights": [""]})"
      "\n"
      R"({"type": "NOTIFY_AUTHORIZATION_JUDGEMENT", "pid": 7, "actorPath": "/bin/j", "granted": {"system.a": true, "system.c": false}})"
      "\n"
      R"({"type": "NOTIFY_AUTHORIZATION_PETITION", "pid": 8, "rights": ["system.a"]})"
      "\n"
      R"({"type": "AUTH_EXEC", "pid": 9, "path": "/bin/true", "device": )" +
      std::to_string(launcher.st_dev) + R"(, "inode": )" + std::to_string(launcher.st_ino) +
      R"(, "arguments": ["xpcproxy", "com.x", "77"]})"
      "\n");
  const auto delivered = client->deliverScript(script);
  ASSERT_TRUE(delivered) << delivered.error();
  using Call = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(controller->calls, (std::vector<Call>{{"petition:/bin/p", {"system.a", "system.b"}},
                                                  {"judgement:/bin/j", {"system.c"}},
                                                  {"service", {"com.x"}}}));
}

TEST(QELEndpointSecurityManagerTest, ARefusedClientIsRetriedAndNotPermittedEndsTheProcess) {
  int attempts = 0;
  std::optional<int> exitStatus;
  QELEndpointSecurityManager::Options options;
  options.retryPause = 0s;
  options.notPermittedPause = 0s;
  options.exitProcess = [&](int status) { exitStatus = status; };
  auto clock = std::make_shared<FakeClock>();
  const auto retried = QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        if (++attempts < 3) return std::unexpected(platform::es::NewClientResult::Internal);
        return std::make_unique<ScriptedClient>(std::move(handler), platform::es::ClientOptions{},
                                                clock);
      },
      {}, options);
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(exitStatus);
  QELEndpointSecurityManager::create(
      [](platform::es::Client::Handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        return std::unexpected(platform::es::NewClientResult::NotPermitted);
      },
      {}, options);
  EXPECT_EQ(exitStatus, 4);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Real worker pools and the machine's clock: launches from several threads, answers from the
// callback and from another thread, exits and fallbacks all at once. Each launch gets exactly
// one answer (the sanitizer build also looks for races here).
TEST(QELEndpointSecurityManagerTest, ConcurrentLaunchesAnswersExitsAndFallbacksAnswerOnce) {
  // What the decision callback touches outlives the manager: under load a decision thread may
  // evaluate a launch the fallback answered long before, after every answer has been counted.
  std::mutex heldMutex;
  std::vector<DecisionMessage> held;
  std::atomic<std::size_t> evaluated = 0;
  ScriptedClient* client = nullptr;
  auto clock = std::make_shared<platform::es::SteadyClock>();
  auto manager = QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto scripted = std::make_unique<ScriptedClient>(
            std::move(handler), platform::es::ClientOptions{2100ms, 1024}, clock);
        client = scripted.get();
        return scripted;
      },
      {}, {});
  std::weak_ptr<QELEndpointSecurityManager> weak = manager;
  manager->listenForDecisionRequests([&, weak](DecisionMessage buffer) {
    ++evaluated;
    if (buffer.pid % 3 == 0) {
      std::lock_guard lock(heldMutex);
      held.push_back(buffer);  // answered later from another thread, or by the fallback
      return;
    }
    if (const auto owner = weak.lock()) owner->postAction(kLaunchNoPolicy, buffer);
  });
  constexpr int kThreads = 4;
  constexpr int kLaunches = 200;
  std::vector<std::thread> launchers;
  for (int t = 0; t < kThreads; ++t) {
    launchers.emplace_back([&, t] {
      for (int i = 0; i < kLaunches; ++i) {
        const pid_t pid = 1000 + t * kLaunches + i;
        ExecEvent exec;
        exec.target = ProcessRecord{pid, 1, 0, 0, {}};
        exec.target.executable.path = "/bin/p" + std::to_string(pid);
        client->deliver(EventType::AuthExec, ProcessRecord{pid, 1, 0, 0, {}}, exec);
        if (i % 7 == 0)
          client->deliver(EventType::NotifyExit, ProcessRecord{pid, 1, 0, 0, {}},
                          platform::es::ExitEvent{0});
      }
    });
  }
  std::thread answering([&] {
    for (int round = 0; round < 20; ++round) {
      std::vector<DecisionMessage> batch;
      {
        std::lock_guard lock(heldMutex);
        batch.swap(held);
      }
      for (std::size_t i = 0; i < batch.size(); i += 2) manager->postAction(kLaunchAllow, batch[i]);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& launcher : launchers) launcher.join();
  answering.join();
  const auto total = static_cast<std::size_t>(kThreads * kLaunches);
  // A loaded machine may run the fallbacks' answers long before the decision threads that then
  // evaluate their launches and clear their entries: all of it is waited for.
  testing_support::eventually(
      [&] {
        return client->answers().size() >= total && evaluated == total &&
               manager->heldMessages() == 0;
      },
      60s);
  const auto answers = client->answers();
  EXPECT_EQ(answers.size(), total);
  std::set<std::uint64_t> sequences;
  for (const auto& answer : answers) sequences.insert(answer.sequence);
  EXPECT_EQ(sequences.size(), answers.size());
  EXPECT_EQ(manager->heldMessages(), 0u);
  // A decision thread still running holds the manager: once it is gone, none runs any more.
  manager.reset();
  testing_support::eventually([&] { return weak.expired(); }, 60s);
}

// A manager with its own decision and notification threads, on a scripted client with the fake
// clock.
std::shared_ptr<QELEndpointSecurityManager> managerWithWorkers(
    ScriptedClient*& client, std::shared_ptr<FakeClock> clock,
    QELEndpointSecurityManager::Collaborators collaborators = {}) {
  return QELEndpointSecurityManager::create(
      [&client, clock](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto scripted = std::make_unique<ScriptedClient>(
            std::move(handler), platform::es::ClientOptions{60s, 1024}, clock);
        client = scripted.get();
        return scripted;
      },
      std::move(collaborators), {});
}

// Launches wait for the decision threads, and exits and file events queue behind the
// notification thread: both run at user-interactive priority.
TEST(QELEndpointSecurityManagerTest, DecisionsAndNotificationsRunAtUserInteractivePriority) {
  bool mayRaise = false;  // asked on a thread of its own, which ends with its priority
  std::thread([&] {
    mayRaise = platform::runCurrentThreadAtUserInteractivePriority().has_value();
  }).join();
  if (!mayRaise)
    GTEST_SKIP() << "priority test skipped: this process may not raise a thread's priority";
  const auto nicenessHere = [] {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  };
  std::atomic<int> decided = 1, notified = 1;  // 1: not yet seen (no thread of ours runs at 1)
  QELEndpointSecurityManager::Collaborators collaborators;
  collaborators.candidateTracking = [&](const platform::es::MessageRef&, int) {
    notified = nicenessHere();
  };
  ScriptedClient* client = nullptr;
  auto manager = managerWithWorkers(client, std::make_shared<FakeClock>(), collaborators);
  std::weak_ptr<QELEndpointSecurityManager> weak = manager;
  manager->listenForDecisionRequests([&, weak](DecisionMessage buffer) {
    decided = nicenessHere();
    if (const auto owner = weak.lock()) owner->postAction(kLaunchNoPolicy, buffer);
  });
  ExecEvent exec;
  exec.target = ProcessRecord{77, 1, 0, 0, {}};
  exec.target.executable.path = "/usr/bin/tool";
  client->deliver(EventType::AuthExec, ProcessRecord{77, 1, 0, 0, {}}, exec);
  client->deliver(EventType::NotifyExit, ProcessRecord{77, 1, 0, 0, {}},
                  platform::es::ExitEvent{0});
  ASSERT_TRUE(testing_support::eventually([&] { return decided != 1 && notified != 1; }));
  EXPECT_EQ(decided, platform::kUserInteractiveNiceness);
  EXPECT_EQ(notified, platform::kUserInteractiveNiceness);
}

// One decision that takes long holds no other process's launch: evaluations of different
// pids run at once. Launches of the same pid wait behind it in order, and one still waiting at
// its fallback is denied, since only its own process kept it waiting.
TEST(QELEndpointSecurityManagerTest, ASlowDecisionHoldsOnlyLaterLaunchesOfItsOwnProcess) {
  ScriptedClient* client = nullptr;
  auto clock = std::make_shared<FakeClock>();
  auto manager = managerWithWorkers(client, clock);
  constexpr pid_t kSlow = 700;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> evaluated;  // paths, in the order their evaluations began
  std::weak_ptr<QELEndpointSecurityManager> weak = manager;
  manager->listenForDecisionRequests([&, weak](DecisionMessage buffer) {
    std::unique_lock lock(mutex);
    evaluated.emplace_back(buffer.pathText());
    changed.notify_all();
    if (buffer.pid == kSlow && evaluated.size() == 1) changed.wait(lock, [&] { return release; });
    lock.unlock();
    if (const auto owner = weak.lock()) owner->postAction(kLaunchAllow, buffer);
  });
  const auto launch = [&](pid_t pid, const std::string& path) {
    ExecEvent exec;
    exec.target = ProcessRecord{pid, 1, 1000, 1000, {}};
    exec.target.executable.path = path;
    return client->deliver(EventType::AuthExec, ProcessRecord{pid, 1, 1000, 1000, {}}, exec);
  };
  const auto answered = [&](const platform::es::MessageRef& message) {
    return testing_support::eventually(
        [&] { return client->answerFor(message->sequence()).has_value(); });
  };

  const auto slow = launch(kSlow, "/bin/slow");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !evaluated.empty(); }));
  }
  // Other processes' launches are answered while the slow decision runs.
  for (pid_t pid = 701; pid <= 705; ++pid) {
    const auto other = launch(pid, "/bin/other");
    ASSERT_TRUE(answered(other)) << pid;
    EXPECT_TRUE(client->answerFor(other->sequence())->answer.allow);
  }
  // Launches of the slow one's own process wait behind it, in order.
  const auto second = launch(kSlow, "/bin/second");
  const auto third = launch(kSlow, "/bin/third");
  ASSERT_TRUE(testing_support::eventually([&] { return manager->waitingMessages() == 2; }));
  EXPECT_FALSE(second->answered());
  // At the fallback the slow launch goes ahead as the deadline rule says; the one waiting behind
  // it is denied.
  clock->advance(58s);
  ASSERT_TRUE(answered(slow));
  EXPECT_TRUE(client->answerFor(slow->sequence())->answer.allow);
  ASSERT_TRUE(answered(second));
  ASSERT_TRUE(answered(third));
  EXPECT_FALSE(client->answerFor(second->sequence())->answer.allow);
  EXPECT_FALSE(client->answerFor(third->sequence())->answer.allow);

  // A launch of that pid after the fallback is evaluated once the slow decision returns, not
  // before: its answer must reach its own launch.
  const auto fourth = launch(kSlow, "/bin/fourth");
  ASSERT_TRUE(testing_support::eventually([&] { return manager->waitingMessages() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(evaluated.size(), 6u);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(answered(fourth));
  EXPECT_TRUE(client->answerFor(fourth->sequence())->answer.allow);
  std::lock_guard lock(mutex);
  EXPECT_EQ(evaluated.back(), "/bin/fourth");
  EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), "/bin/second"), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return manager->heldMessages() == 0; }));
}

// With a callback that hands on what may wait, launches are decided on the thread that read
// them, with no hand-over: answered before the read returns. A decision that hands its rest on
// keeps its launch held while the reader goes on with other launches; the rest runs on a
// decision thread under the launch's facts (where waiting is fine), and a later launch of its
// pid waits behind it and is decided there.
TEST(QELEndpointSecurityManagerTest, OnTheReaderOnlyTheRestThatMayWaitIsHandedOn) {
  ScriptedClient* client = nullptr;
  auto clock = std::make_shared<FakeClock>();
  auto manager = managerWithWorkers(client, clock);
  constexpr pid_t kWaiting = 800;
  const auto reader = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  struct Decided {
    std::string path;
    bool onReader;
    bool mayWait;  // no facts in force forbid waiting
  };
  std::vector<Decided> decided;
  std::weak_ptr<QELEndpointSecurityManager> weak = manager;
  const auto record = [&](const DecisionMessage& buffer) {
    std::lock_guard lock(mutex);
    decided.push_back({std::string(buffer.pathText()), std::this_thread::get_id() == reader,
                       !LaunchFacts::mustNotWait(buffer.pid)});
    changed.notify_all();
  };
  manager->listenForDecisionRequests(
      [&, weak](DecisionMessage buffer) {
        record(buffer);
        if (buffer.pid == kWaiting && LaunchFacts::mustNotWait(buffer.pid)) {
          LaunchFacts::current()->continueElsewhere([&, weak, buffer] {
            {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return release; });
            }
            record(buffer);
            if (const auto owner = weak.lock()) owner->postAction(kLaunchDeny, buffer);
          });
          return;
        }
        if (const auto owner = weak.lock()) owner->postAction(kLaunchAllow, buffer);
      },
      QELEventProvider::Waits::HandsOnWaits);
  const auto launch = [&](pid_t pid, const std::string& path) {
    ExecEvent exec;
    exec.target = ProcessRecord{pid, 1, 1000, 1000, {}};
    exec.target.executable.path = path;
    return client->deliver(EventType::AuthExec, ProcessRecord{pid, 1, 1000, 1000, {}}, exec);
  };

  const auto waiting = launch(kWaiting, "/bin/waiting");
  EXPECT_FALSE(waiting->answered());
  for (pid_t pid = 801; pid <= 803; ++pid) {
    const auto other = launch(pid, "/bin/other");
    ASSERT_TRUE(client->answerFor(other->sequence()).has_value()) << pid;
    EXPECT_TRUE(client->answerFor(other->sequence())->answer.allow);
  }
  const auto second = launch(kWaiting, "/bin/second");
  EXPECT_EQ(manager->waitingMessages(), 1u);
  EXPECT_EQ(manager->heldMessages(), 1u);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(testing_support::eventually([&] {
    return client->answerFor(waiting->sequence()) && client->answerFor(second->sequence());
  }));
  EXPECT_FALSE(client->answerFor(waiting->sequence())->answer.allow);
  EXPECT_TRUE(client->answerFor(second->sequence())->answer.allow);
  std::lock_guard lock(mutex);
  // Path, decided on the reader, waiting allowed there.
  const std::vector<std::tuple<std::string, bool, bool>> expected = {
      {"/bin/waiting", true, false}, {"/bin/other", true, false},   {"/bin/other", true, false},
      {"/bin/other", true, false},   {"/bin/waiting", false, true}, {"/bin/second", false, true}};
  ASSERT_EQ(decided.size(), expected.size());
  for (std::size_t i = 0; i < decided.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tuple(decided[i].path, decided[i].onReader, decided[i].mayWait), expected[i]);
  }
}

// Once the service is gone the kernel lets every launch through: an orderly stop answers each
// held launch first as its deadline would, without caching the answer. One still being decided
// goes ahead (an upgrade restarts the agent's daemons while it restarts the service), and its
// decision, when it comes, finds nothing left to answer; one left waiting for the user is denied.
TEST(QELEndpointSecurityManagerTest, AnOrderlyStopAnswersEachHeldLaunchAsItsDeadlineWould) {
  Harness h;
  constexpr pid_t kDecidedAtTheStop = 63;
  h.policy = [&h](const DecisionMessage& buffer) -> std::optional<std::int32_t> {
    if (buffer.pid != kDecidedAtTheStop) return std::nullopt;
    h.manager->answerHeldMessagesOnStop();
    return kLaunchDeny;
  };
  const auto first = h.launch(61, "/bin/a");
  const auto second = h.launch(62, "/bin/b");
  ASSERT_EQ(h.manager->heldMessages(), 2u);
  const auto decided = h.launch(kDecidedAtTheStop, "/bin/c");
  for (const auto& [message, allowed] :
       {std::pair{first, false}, {second, false}, {decided, true}}) {
    SCOPED_TRACE(message->process().pid);
    const auto answer = h.answerOf(message);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->answer.allow, allowed);
    EXPECT_FALSE(answer->answer.cache);
  }
  EXPECT_EQ(h.postResults, std::vector<std::int32_t>{1});
  EXPECT_EQ(h.manager->heldMessages(), 0u);
}

}  // namespace
}  // namespace qel
