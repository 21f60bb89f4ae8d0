/*
 * Drives the client that decides package opens with scripted open events, and checks its answer,
 * the candidates and rights it records, and whether the opening process is ended. Most tests build
 * a Harness: `open` delivers an event through the scripted client, the decision runs on the same
 * thread against the fake controller, and `answerOf` looks up the recorded answer by the message's
 * sequence number. Where signals matter, the opener is a real child process held by a
 * WaitingProcess. The last two tests do without the Harness: one runs the client's calls on a real
 * execution controller, the other watches the manager switch between its two clients.
 */
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/tests/FakeAuthOpenController.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::es::AnswerSource;
using platform::es::EventType;
using platform::es::FakeClock;
using platform::es::kAllOpenFlags;
using platform::es::OpenEvent;
using platform::es::ProcessRecord;
using platform::es::RespondResult;
using platform::es::ScriptedClient;
using testing_support::FakeAuthOpenController;

// A process that only waits to be signalled: the Installer's stand-in, so that ending it can
// be seen. Reaped (and killed first when still running) when it goes.
class WaitingProcess {
 public:
  // The child stays in the pause loop, so it does not return from the constructor and run the test
  // a second time. The parent keeps the child's pid, or -1 when the fork fails.
  WaitingProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  // Takes over a child started in another way, here by clone3. It has to be a child of the test
  // process, because waitpid cannot collect others.
  explicit WaitingProcess(pid_t pid) : pid_(pid) {}
  ~WaitingProcess() {
    // A pid of 0 or less must not reach kill: 0 would signal the test's own process group and -1
    // every process it may signal. A reaped pid must not either, since the system may have given
    // it to another process.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it within the limit, or 0 while it still runs.
  int endedBy(std::chrono::milliseconds limit = 2s) {
    // A reaped child cannot be waited for again, so repeated calls give the stored result.
    if (reaped_) return signal_;
    int status = 0;
    // Polls once more than limit / 5ms, so that even a zero limit looks once: 50 ms makes 11 polls
    // and 2 s makes 401.
    for (auto tries = limit / 5ms; tries >= 0; --tries) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // -1 marks a child that exited by itself, apart from a signal number and from the 0 for
        // one still running.
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        return signal_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
  // The reaping matters as much as the kill, because a zombie keeps its pid taken. Setting reaped_
  // stops the destructor from killing a later process with the same pid.
  void killAndReap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int signal_ = 0;
};

// The client on a scripted source with a fake clock; decisions run in place.
struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Not owned: the factory below hands the scripted client over as a unique_ptr, so this pointer
  // is meant for use while `opens` lives.
  ScriptedClient* client = nullptr;
  std::shared_ptr<FakeAuthOpenController> controller = std::make_shared<FakeAuthOpenController>();
  std::shared_ptr<QELAuthOpenESClient> opens;
  const std::string installer = QELAuthOpenESClient::installerRealPath();

  Harness() {
    QELAuthOpenESClient::Options options;
    // Runs each decision inside deliver, so the answer and the controller's records are there when
    // `open` returns and the tests need not wait for them.
    options.dispatch = [](std::function<void()> task) { task(); };
    options.controller = controller;
    opens = QELAuthOpenESClient::create(
        [this](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          auto scripted = std::make_unique<ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{60s, 1024}, clock);
          client = scripted.get();
          return scripted;
        },
        options);
    // Without a subscription deliver gives back a null message, which answerOf would dereference.
    opens->subscribe();
  }

  platform::es::MessageRef open(pid_t pid, const std::string& path,
                                std::optional<std::string> executable = std::nullopt) {
    // Parent pid 77, user 501 and group 20 reappear in the recorded candidates. Device and inode
    // are fixed as well, so opens of different paths carry the same file identity.
    ProcessRecord actor{pid, 77, 501, 20, {}};
    actor.executable.path = executable.value_or(installer);
    OpenEvent event;
    event.file.path = path;
    event.file.device = 0x12;
    event.file.inode = 0x34;
    return client->deliver(EventType::AuthOpen, actor, event);
  }
  ScriptedClient::RecordedAnswer answerOf(const platform::es::MessageRef& message) {
    // The message must not be null. A lacking answer is reported without stopping the test, and a
    // default one lets the remaining checks run.
    const auto answer = client->answerFor(message->sequence());
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ScriptedClient::RecordedAnswer{});
  }
};

TEST(QELAuthOpenESClientTest, EachEvaluationAnswerDecidesTheOpenAndTheInstallersFate) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> response;  // nothing: the evaluation throws
    bool allowed;
    bool ended;
    // No value expects no candidate at all; 0 expects one recorded under pid 0 instead of the
    // Installer's.
    std::optional<std::int32_t> candidatePid;  // -1: the Installer's own pid
    bool current;
  };
  // Answer and bookkeeping are separate: 2 refuses the open and ends the Installer yet keeps a
  // candidate with pid 0, while 4 allows the open and records nothing. 8 and 16 allow, record the
  // Installer's own pid and make the package current; 32, -1 and an exception refuse, end the
  // Installer and record nothing.
  const Case cases[] = {
      {"still evaluating", 2, false, true, 0, false},
      {"elevated", 8, true, false, -1, true},
      {"no policy", 16, true, false, -1, true},
      {"denied", 32, false, true, std::nullopt, false},
      {"evaluation error", -1, false, true, std::nullopt, false},
      {"the evaluation throws", std::nullopt, false, true, std::nullopt, false},
      {"an answer of another kind", 4, true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    WaitingProcess installer;
    h.controller->respond = [&c](const QELStoredEvent&) -> std::int64_t {
      if (!c.response) throw std::runtime_error("the policies cannot be read");
      return *c.response;
    };
    const auto message = h.open(installer.pid(), "/Users/u/Downloads/Tool.pkg");
    const auto answer = h.answerOf(message);
    EXPECT_EQ(answer.answer.allow, c.allowed);
    // An open is answered with the flags it may use, so an allow has to carry the whole set and a
    // refusal none.
    EXPECT_EQ(answer.answer.flags, c.allowed ? kAllOpenFlags : 0u);
    // The decision depends on state that changes, such as the current package, so it must not be
    // reused for a later open.
    EXPECT_FALSE(answer.answer.cache);
    EXPECT_EQ(answer.answer.source, AnswerSource::Handler);
    // Waiting for a signal ends as soon as it comes, so 2 s costs little; showing that none comes
    // uses up the whole limit, hence 50 ms. SIGTERM tells the client's signal from the SIGKILL of
    // the helper.
    EXPECT_EQ(installer.endedBy(c.ended ? 2s : 50ms), c.ended ? SIGTERM : 0);

    const auto candidates = h.controller->candidatesNow();
    if (c.candidatePid) {
      const auto expected = *c.candidatePid < 0 ? installer.pid() : *c.candidatePid;
      ASSERT_EQ(candidates.size(), 1u);
      const auto& candidate = candidates.at("Tool.pkg");
      EXPECT_EQ(candidate.pid, expected);
      EXPECT_EQ(candidate.source, "/Users/u/Downloads/Tool.pkg");
      EXPECT_EQ(candidate.ppid, 77);
      EXPECT_EQ(candidate.uid, 501u);
      EXPECT_EQ(candidate.gid, 20u);
      // The install right goes to the same pid as the candidate, so during an unfinished
      // evaluation it is held under pid 0.
      EXPECT_EQ(h.controller->rightsNow(), (std::vector<std::pair<std::string, std::int32_t>>{
                                               {"system.install.software", expected}}));
    } else {
      EXPECT_TRUE(candidates.empty());
      EXPECT_TRUE(h.controller->rightsNow().empty());
    }
    EXPECT_EQ(h.controller->currentPKG(), c.current ? "/Users/u/Downloads/Tool.pkg" : "");
  }
}

TEST(QELAuthOpenESClientTest, OnlyTheInstallersPackageOpensAreEvaluated) {
  struct Case {
    const char* what;
    std::string path;
    bool byInstaller;
    bool evaluated;
    AnswerSource source;
  };
  // The extension at the end of the name decides, in small or capital letters. Other files of the
  // Installer reach the handler and are allowed unevaluated; another program's open is answered by
  // muting.
  const Case cases[] = {
      {"a package", "/p/a.pkg", true, true, AnswerSource::Handler},
      {"a package named in capitals", "/p/A.PKG", true, true, AnswerSource::Handler},
      {"a meta-package", "/p/b.mpkg", true, true, AnswerSource::Handler},
      {"another file", "/p/readme.txt", true, false, AnswerSource::Handler},
      {"a name that only contains pkg", "/p/a.pkg.txt", true, false, AnswerSource::Handler},
      {"a package opened by another program", "/p/a.pkg", false, false, AnswerSource::Muted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // A denied open ends its opener, so the pid has to be a child of the test and not a made-up
    // number.
    WaitingProcess opener;
    // Denying whatever is evaluated makes the answer itself show whether the evaluation was asked:
    // an allow means it was skipped.
    h.controller->respond = [](const QELStoredEvent&) { return EventResponse::denied; };
    const auto message =
        h.open(opener.pid(), c.path,
               c.byInstaller ? std::nullopt : std::optional<std::string>("/usr/bin/cat"));
    const auto answer = h.answerOf(message);
    EXPECT_EQ(h.controller->evaluatedNow().size(), c.evaluated ? 1u : 0u);
    EXPECT_EQ(answer.answer.allow, !c.evaluated);
    EXPECT_FALSE(answer.answer.cache);
    EXPECT_EQ(answer.answer.source, c.source);
  }
}

TEST(QELAuthOpenESClientTest, TheEvaluatedEventDescribesThePackageAndTheInstaller) {
  Harness h;
  // An allowing answer, because 4242 is a made-up pid that must not be signalled.
  h.controller->respond = [](const QELStoredEvent&) { return EventResponse::noPolicies; };
  h.open(4242, "/Volumes/Disk//Tool.pkg");
  const auto evaluated = h.controller->evaluatedNow();
  ASSERT_EQ(evaluated.size(), 1u);
  const auto& event = evaluated[0];
  EXPECT_EQ(event.filePath, "/Volumes/Disk/Tool.pkg");
  EXPECT_EQ(event.pid, 4242);
  EXPECT_EQ(event.executingUser, "501");
  EXPECT_EQ(event.operation, 2);
  // Device in the upper 32 bits, inode in the lower: 0x12 and 0x34 give 0x1200000034.
  EXPECT_EQ(event.vnode_id, (std::uint64_t{0x12} << 32) | 0x34);
  // Without a candidate of that name, the package is handed to the user application first.
  EXPECT_EQ(h.controller->sentNow().size(), 1u);
  EXPECT_EQ(h.controller->candidatesNow().at("Tool.pkg").vnodeId,
            (std::uint64_t{0x12} << 32) | 0x34);
}

TEST(QELAuthOpenESClientTest, AKnownCandidateIsTakenOverAndNotHandedOnAgain) {
  Harness h;
  WaitingProcess installer;
  h.controller->respond = [](const QELStoredEvent&) {
    return EventResponse::installWillBeElevated;
  };
  // Parent pid 1 differs from the 77 of the delivered event, which tells an updated entry from a
  // replaced one: the pid changes from 9999 and the parent stays.
  h.controller->candidates["Tool.pkg"] = {"Tool.pkg", "/p/Tool.pkg", 9999, 1, 0, 0, 0};
  h.open(installer.pid(), "/p/Tool.pkg");
  EXPECT_TRUE(h.controller->sentNow().empty());
  const auto candidates = h.controller->candidatesNow();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates.at("Tool.pkg").pid, installer.pid());
  EXPECT_EQ(candidates.at("Tool.pkg").ppid, 1);  // updated, not replaced
  EXPECT_EQ(h.controller->rightsNow(), (std::vector<std::pair<std::string, std::int32_t>>{
                                           {"system.install.software", installer.pid()}}));
}

TEST(QELAuthOpenESClientTest, WhileOnePackageInstallsOnlyItsOwnPathOpens) {
  Harness h;
  WaitingProcess installer;
  // Would refuse and end the Installer if it were asked, so the allow and the surviving process
  // both show that the current package settles the matter first.
  h.controller->respond = [](const QELStoredEvent&) { return EventResponse::denied; };
  h.controller->setCurrentPKG("/p/a.pkg");
  const auto same = h.open(installer.pid(), "/p/a.pkg");
  const auto other = h.open(installer.pid(), "/p/b.pkg");
  // The path is compared with the current package as it is spelled, not in the cleaned form that
  // an evaluated event gets.
  const auto spelledOtherwise = h.open(installer.pid(), "/p//a.pkg");
  EXPECT_TRUE(h.answerOf(same).answer.allow);
  EXPECT_FALSE(h.answerOf(other).answer.allow);
  EXPECT_FALSE(h.answerOf(spelledOtherwise).answer.allow);
  EXPECT_TRUE(h.controller->evaluatedNow().empty());
  EXPECT_EQ(installer.endedBy(50ms), 0) << "refused without ending the Installer";
}

TEST(QELAuthOpenESClientTest, AnEvaluationPastTheDeadlineIsOvertakenByAnAllow) {
  Harness h;
  WaitingProcess installer;
  h.controller->respond = [&h](const QELStoredEvent&) {
    // At 59 s the fallback due at 58 s has already run when this denial is returned. The answer's
    // time confirms it: 59 - 1 = 58.
    h.clock->advance(59s);  // the fallback is due 2 s before the 60 s deadline
    return EventResponse::denied;
  };
  const auto message = h.open(installer.pid(), "/p/a.pkg");
  const auto answers = h.client->answers();
  // Exactly one answer, so the late denial was not sent as a second one.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].answer.allow);
  EXPECT_EQ(answers[0].answer.flags, kAllOpenFlags);
  EXPECT_FALSE(answers[0].answer.cache);
  EXPECT_EQ(answers[0].at, h.clock->now() - 1s);
  EXPECT_EQ(h.client->statistics().answeredAtDeadline, 0u) << "answered by the client's own rule";
}

TEST(QELAuthOpenESClientTest, AReusedPidIsNeverSignalled) {
  Harness h;
  auto first = std::make_unique<WaitingProcess>();
  const pid_t pid = first->pid();
  std::optional<WaitingProcess> successor;
  // GTEST_SKIP returns from the function it stands in without a value, which this callback cannot
  // do, so the reason is carried out to the test body.
  std::string skipped;
  h.controller->respond = [&](const QELStoredEvent&) {
    // The Installer is gone while its package is evaluated, and its pid is taken again.
    first->killAndReap();
    // set_tid asks the kernel for this exact pid, which is free again because the first child was
    // reaped; the request needs privileges. SIGCHLD as exit signal lets a plain waitpid collect
    // the child.
    pid_t tid = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
    args.set_tid_size = 1;
    const auto child = ::syscall(SYS_clone3, &args, sizeof args);
    // Like a forked child, this one runs on its own copy of the test and must not return into it.
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child < 0)
      skipped = std::string("a pid cannot be chosen here: ") + std::strerror(errno);
    else
      successor.emplace(static_cast<pid_t>(child));
    return EventResponse::denied;
  };
  const auto message = h.open(pid, "/p/a.pkg");
  // Checked first, as there is no successor when the pid could not be chosen.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_FALSE(h.answerOf(message).answer.allow);
  ASSERT_TRUE(successor);
  EXPECT_EQ(successor->pid(), pid);
  EXPECT_EQ(successor->endedBy(200ms), 0) << "the process that took the pid was signalled";
}

TEST(QELAuthOpenESClientTest, ADeniedInstallCompletionDropsThePackagesCandidates) {
  Harness h;
  // Two names share one source, which shows that the drop goes by path and not by name: a.pkg and
  // copy.pkg go, b.pkg stays.
  h.controller->candidates = {{"a.pkg", {"a.pkg", "/p/a.pkg", 1, 0, 0, 0, 0}},
                              {"copy.pkg", {"copy.pkg", "/p/a.pkg", 2, 0, 0, 0, 0}},
                              {"b.pkg", {"b.pkg", "/p/b.pkg", 3, 0, 0, 0, 0}}};
  QELStoredEvent event;
  event.filePath = "/p/a.pkg";
  // An elevated install leaves the three entries alone; the same event with a denial then removes
  // two.
  event.response = EventResponse::installWillBeElevated;
  h.opens->completeInstallHelper(event);
  EXPECT_EQ(h.controller->candidatesNow().size(), 3u);
  event.response = EventResponse::denied;
  h.opens->completeInstallHelper(event);
  const auto left = h.controller->candidatesNow();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("b.pkg"));
}

TEST(QELAuthOpenESClientTest, SubscribingTakesOnlyOpensAndUnsubscribingDropsThem) {
  Harness h;
  EXPECT_TRUE(h.opens->isSubscribed());
  EXPECT_EQ(h.client->subscriptions(), std::set<EventType>{EventType::AuthOpen});
  EXPECT_GE(h.client->cacheClears(), 1u);
  h.opens->unsubscribe();
  EXPECT_FALSE(h.opens->isSubscribed());
  EXPECT_TRUE(h.client->subscriptions().empty());
  EXPECT_EQ(h.open(4242, "/p/a.pkg"), nullptr);
}

TEST(QELAuthOpenESClientTest, TheControllersCallsKeepThePackageWhereTheControllerKeepsCandidates) {
  testing_support::TestRoot root;
  const auto controller = std::make_shared<QELExecutionController>(nullptr);
  // The calls object finds the controller through the container and does not hold on to it:
  // registering null at the end turns `available` false on the same object.
  ServiceContainer::registerService<QELExecutionController>(controller);
  const auto calls = executionControllerOpenCalls();
  ASSERT_TRUE(calls->available());
  // The result is the pid the package was recorded under: 0 during the evaluation, not the 4242
  // passed in.
  EXPECT_EQ(calls->recordPackageCandidate({"Tool.pkg", "/p/Tool.pkg", 4242, 77, 501, 20, 99},
                                          /*stillEvaluating=*/true),
            0);
  const auto candidate = controller->candidateWithName("Tool.pkg");
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(candidate->pid, 0);
  EXPECT_EQ(candidate->type, QELCandidate::kTypePackage);
  EXPECT_EQ(candidate->source, "/p/Tool.pkg");
  EXPECT_EQ(candidate->vnodeId, 99u);
  EXPECT_TRUE(calls->hasCandidateNamed("Tool.pkg"));
  {
    // The rights have a mutex of their own, and the block releases it before the calls that
    // follow.
    auto& rights = controller->managedRightPids();
    std::lock_guard lock(rights.mutex);
    EXPECT_EQ(rights.value[0], std::set<std::string>{"system.install.software"});
  }
  calls->setCurrentPKG("/p/Tool.pkg");
  EXPECT_EQ(controller->currentPKG(), "/p/Tool.pkg");
  EXPECT_EQ(calls->removeCandidatesWithSource("/p/Tool.pkg"), std::vector<std::string>{"Tool.pkg"});
  EXPECT_FALSE(calls->hasCandidateNamed("Tool.pkg"));
  ServiceContainer::registerService<QELExecutionController>(nullptr);
  EXPECT_FALSE(calls->available());
}

TEST(QELAuthOpenESClientTest, TheProviderHandsOpensOverOnlyWhileAnInstallerIsThere) {
  testing_support::TestRoot root;
  auto clock = std::make_shared<FakeClock>();
  ScriptedClient* main = nullptr;
  ScriptedClient* opens = nullptr;
  // Makes a factory that also stores the client it builds in the caller's pointer, so the test can
  // watch both clients of one manager without owning them.
  const auto scripted = [&clock](ScriptedClient*& made) {
    return
        [&clock, &made](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          auto client = std::make_unique<ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{60s, 1024}, clock);
          made = client.get();
          return client;
        };
  };
  QELEndpointSecurityManager::Options options;
  options.authDispatch = [](std::function<void()> task) { task(); };
  options.notifyDispatch = [](std::function<void()> task) { task(); };
  options.installerOpenClientFactory = scripted(opens);
  auto manager = QELEndpointSecurityManager::create(scripted(main), {}, options);
  ASSERT_NE(manager->authOpenClient(), nullptr);
  ASSERT_NE(opens, nullptr);
  // From here on the main client listens to opens by NotifyOpen, and the second client has no
  // subscription as long as there is no Installer file.
  manager->listenForDecisionRequests([](DecisionMessage) {});
  EXPECT_TRUE(main->subscriptions().contains(EventType::NotifyOpen));
  EXPECT_TRUE(opens->subscriptions().empty());

  const auto installer = root / std::string(QELAuthOpenESClient::kInstallerPath);
  // Announces the creation or the removal of the Installer file, depending on the type. The file
  // on disk is changed before the event is sent.
  const auto created = [&](EventType type) {
    platform::es::CreateEvent event;
    event.directory.path = installer.parent_path().string();
    event.newName = installer.filename().string();
    platform::es::UnlinkEvent unlink;
    unlink.target.path = installer.string();
    unlink.parentDirectory.path = installer.parent_path().string();
    ProcessRecord actor{300, 1, 0, 0, {}};
    if (type == EventType::AuthUnlink) return main->deliver(type, actor, unlink);
    return main->deliver(type, actor, event);
  };
  fs::create_directories(installer.parent_path());
  std::ofstream(installer) << "#!/bin/sh\n";
  created(EventType::AuthCreate);
  EXPECT_FALSE(main->subscriptions().contains(EventType::NotifyOpen));
  EXPECT_EQ(opens->subscriptions(), std::set<EventType>{EventType::AuthOpen});

  // Answers to the synthetic install-helper requests are the installer-open client's.
  DecisionMessage buffer{};
  // The parent pid picks the receiver: kInstallRequestParentProcessId gives 0, whereas parent 1
  // leads to a search for a held request of pid 4242, which finds none and gives 1.
  buffer.pid = 4242;
  buffer.ppid = kInstallRequestParentProcessId;
  EXPECT_EQ(manager->postAction(kLaunchDeny, buffer), 0);
  buffer.ppid = 1;
  EXPECT_EQ(manager->postAction(kLaunchDeny, buffer), 1) << "nothing held for that pid";

  // Compared with an earlier count, because the cache may have been cleared before, as on
  // subscribing.
  const auto clears = opens->cacheClears();
  EXPECT_TRUE(manager->flushCache());
  EXPECT_EQ(opens->cacheClears(), clears + 1);

  fs::remove(installer);
  created(EventType::AuthUnlink);
  EXPECT_TRUE(main->subscriptions().contains(EventType::NotifyOpen));
  EXPECT_TRUE(opens->subscriptions().empty());
}

}  // namespace
}  // namespace qel
