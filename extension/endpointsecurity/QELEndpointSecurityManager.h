#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "enforcement/policy/records/QELEventProvider.h"
#include "platform/endpointsecurity/CallGate.h"
#include "platform/endpointsecurity/Client.h"
#include "platform/log/Logger.h"
#include "platform/process/OpenDescriptors.h"

namespace qel {

class FallbackSchedule;

// What the manager asks of the execution controller besides launch decisions (which go through
// the decision callback). Each may be missing; the manager then writes the error line and goes
// on.
class QELAuthOpenESClient;
class HandoffThreads;

class EsExecutionControllerCalls {
 public:
  virtual ~EsExecutionControllerCalls() = default;
  virtual void saveServiceExecutionContext(const std::string& service,
                                           const std::string& requestorPid) = 0;
  virtual void evaluateAuthorizationPetitionForBinary(DecisionMessage message,
                                                      std::vector<std::string> rights) = 0;
  virtual void evaluateAuthorizationJudgementForBinary(DecisionMessage message,
                                                       std::vector<std::string> notGranted) = 0;
};

// The only place where the system's launch, file and process events enter the enforcement
// service. Trivial launches (pid 1's, and a few system tools, recognised by the identity of the
// file at their path in the agent's own namespace) are allowed and cached; every other launch
// becomes a decision buffer for the evaluation callback and is held, by pid, until postAction()
// answers it. Evaluated answers are never cached, so a policy change applies to the next
// launch. A launch whose path is cut or cannot be read is denied as truncated; one whose file
// has no name in the agent's namespace is evaluated with an empty path, which no path rule
// matches. The evaluation reads the launched file through the event's descriptor (LaunchFacts).
//
// Evaluations of different processes run at the same time, each on a decision thread of its
// own (up to kDecisionThreads), in per-user turns: one user's launches take at most
// threadsPerUser() of them at once, the user's further launches waiting in order behind, and a
// thread that frees up serves the users in turn (HandoffThreads). The user is the launching
// process's effective user; a launch whose decision waited in line for a thread is marked so
// (Message::waitedForADecisionThread). A launch still waiting behind its own user's earlier ones at
// its fallback is denied with a line naming the user. One user holds at most
// Options::launchesPerUser launches at once (each keeps descriptors until its answer): past
// that the user's further launches are denied at once, with one line when the bound is reached.
// All users' held launches together leave platform::es::kLaunchDescriptorReserve of the
// service's descriptors free for everybody's next launch: once only that is left, the further
// launches of the user who holds the most are denied at once, with one line.
// Of those, at most kWaitingForAPersonPerUser may wait for a person's answer: a launch its
// evaluation leaves waiting for one past that is denied as the evaluation returns, with one
// line when the bound is reached.
// The held-launch table is locked only while it is read or changed, never across an evaluation.
// Launches of one pid are evaluated one after another in the order they came: a later one
// waits behind the earlier one's evaluation (the table is keyed by pid, and its answer must
// reach its own launch).
//
// Each launch carries a fallback at its deadline minus 2 s: a launch whose evaluation has not
// returned by then is allowed (uncached; its held entry stays, and the later answer is refused
// by the client), a launch the evaluation left held for the user is denied, uncached, and
// released, and a launch still waiting behind an earlier one of its own process, or behind its
// own user's earlier launches for a decision thread, is denied (only its own process or user
// kept it waiting). Should the fallback come late (its threads all busy), the client's own
// deadline answers in its place alike: a launch that only a person's answer, or its own process's
// or user's earlier launches, keep waiting is marked to be denied there (denyAtDeadline), while
// one whose evaluation is still running is allowed there. A second launch for a pid whose earlier
// one is still held for the user denies the earlier one; a held launch, and those waiting behind
// it, are dropped (denied) when their process exits, and not on an exit reported while the
// process their event held still runs (its first thread ended, or, in a container, another
// process's exit by a pid outside). A program loader started on its own (a file that is one,
// wherever it lies) is allowed only by an explicit allow (20): its program cannot be seen. A
// launch whose file was moved while it waited carries the other names the file had
// (LaunchFacts), or is denied when they cannot be told.
//
// The client's thread never waits on anything a launch's decision may wait for (a program the
// decision starts, whose launch the client must read; the server; the user). With a callback
// that hands such steps on (Waits::HandsOnWaits), a launch is decided on the client's thread
// itself, and only what may wait goes to a decision thread; with any other callback every
// launch goes straight to a decision thread waiting for one. The reader decides a launch itself
// only while that costs it little: a launch whose file is larger than kReaderDigestBytes (its
// digest may take long to make), or, while other users launch too, of a user who has lately had
// more than a share of the reader's time, goes whole to that user's turn instead, so that one
// user's launches never keep the reader from another's; a launch the reader reaches after
// deciding another user's launch while it may already have been queued is marked so
// (Message::waitedForTheReader). Notifications go to one ordered worker.
class QELEndpointSecurityManager final
    : public QELEventProvider,
      public std::enable_shared_from_this<QELEndpointSecurityManager> {
 public:
  using Client = platform::es::Client;
  using MessageRef = platform::es::MessageRef;
  using ClientFactory =
      std::function<std::expected<std::unique_ptr<Client>, platform::es::NewClientResult>(
          Client::Handler)>;
  // Runs one task on a worker; tests run it in place.
  using Dispatch = std::function<void(std::function<void()>)>;

  // Decision threads at most: evaluations past them wait for the first thread free.
  static constexpr std::size_t kDecisionThreads = 64;
  // The decision threads one user's launches take at once: half the processors, at least two.
  static std::size_t threadsPerUser();
  // Launches larger than this are decided on a decision thread: their digests may hold the
  // reader too long.
  static constexpr std::uint64_t kReaderDigestBytes = std::uint64_t{16} << 20;
  // The launches one user may have held at once, by default: far above what a parallel build
  // starts at once, and far below what would use up the service's descriptors.
  static constexpr std::size_t kLaunchesPerUser = 2048;
  // The launches one user may have waiting for a person's answer at once (their evaluation
  // returned; each waits seconds to a minute), far more than a person answers at once. Each
  // keeps its process asleep on the kernel's one queue of the service's answers, and every
  // answer wakes all of them: thousands so held cost every launch on the machine seconds.
  static constexpr std::size_t kWaitingForAPersonPerUser = 64;

  struct Options {
    // The system tools allowed and cached without evaluation, and the service launcher allowed
    // uncached, each only when the launched file is the one at its path in the agent's own
    // mount namespace (its identity, not a name the launching process may have made).
    std::vector<std::string> quickAllowPaths{"/usr/bin/pluginkit", "/usr/bin/codesign",
                                             "/usr/lib/dyld"};
    std::string serviceLauncherPath = "/usr/libexec/xpcproxy";
    std::chrono::nanoseconds fallbackMargin = std::chrono::seconds(2);
    std::chrono::nanoseconds retryPause = std::chrono::seconds(60);
    std::chrono::nanoseconds notPermittedPause = std::chrono::seconds(30);
    // How long an orderly stop lets the launches waiting for a decision thread be decided
    // before it denies those left: far inside the service manager's own limit for a stop.
    std::chrono::nanoseconds stopDecisionLimit = std::chrono::seconds(5);
    std::function<void(int)> exitProcess;  // std::exit when empty
    // The launches one user may have held at once (queued, being decided or waiting for an
    // answer); the user's further launches are denied until fewer are.
    std::size_t launchesPerUser = kLaunchesPerUser;
    // Both empty: two worker pools. Both set: tasks run through them.
    Dispatch authDispatch;
    Dispatch notifyDispatch;
    // The installer-open client's own client, made when the service handles installer
    // packages; no installer-open client when empty.
    ClientFactory installerOpenClientFactory;
  };
  struct Collaborators {
    std::shared_ptr<EsExecutionControllerCalls> controller;
    // Candidate tracking of one file event and clean-up after an exit: type 0 or 1.
    std::function<void(const MessageRef&, int)> candidateTracking;
  };

  // Establishes the client: not permitted ends the process with status 4 after a pause; any
  // other failure is retried after a longer one, without limit.
  static std::shared_ptr<QELEndpointSecurityManager> create(ClientFactory factory,
                                                            Collaborators collaborators,
                                                            Options options);
  ~QELEndpointSecurityManager() override;
  QELEndpointSecurityManager(const QELEndpointSecurityManager&) = delete;
  QELEndpointSecurityManager& operator=(const QELEndpointSecurityManager&) = delete;

  void listenForDecisionRequests(DecisionCallback callback, Waits waits = Waits::Anywhere) override;
  std::int32_t postAction(std::int32_t action, const DecisionMessage& message) override;
  bool flushCache() override;
  void completeInstallHelper(const QELStoredEvent& event) override;

  // The installer-open client takes the opens while a program is at the Installer's path, and
  // the main client's open notifications stop meanwhile; looked at again when listening starts
  // and after file events on that path. Whether it is subscribed.
  bool updateInstallerOpenSubscription();
  const std::shared_ptr<QELAuthOpenESClient>& authOpenClient() const { return authOpenClient_; }

  // Handles one message by its type (on a worker).
  void messageHandler(const MessageRef& message);
  // Candidate tracking (type 0: file events and exits, 1: opens); a hook for now.
  void processCandidate(const MessageRef& message, int type);
  // Candidate tracking is called no more once this returns: its owner is going, while the
  // manager may live on in those that hold it (the controller).
  void forgetCandidateTracking();

  // Fills a buffer from a petitioner; false when there is none or its path is cut.
  bool populateMessageFromPetitioner(DecisionMessage& message,
                                     const platform::es::ProcessRecord* petitioner) const;

  // An orderly stop: the launches waiting for a decision thread or behind an earlier launch of
  // their process are decided first, as the threads decide them, for up to
  // Options::stopDecisionLimit; those still waiting then are denied, uncached, with one line
  // giving their number. Every launch still held is then answered, uncached, as its deadline
  // would: one still being decided is allowed, one waiting for a person's answer is denied.
  void answerHeldMessagesOnStop();

  bool connected() const { return client_ != nullptr; }
  // Whether launches are subscribed to (listenForDecisionRequests() has run).
  bool listening() const { return listening_; }
  Client& client() { return *client_; }
  std::size_t heldMessages() const;
  // Launches waiting behind the running evaluation of an earlier launch of their pid.
  std::size_t waitingMessages() const;

  static constexpr platform::es::EventType kSubscribedEvents[] = {
      platform::es::EventType::AuthExec,
      platform::es::EventType::AuthCreate,
      platform::es::EventType::AuthRename,
      platform::es::EventType::AuthUnlink,
      platform::es::EventType::NotifyExit,
      platform::es::EventType::NotifyOpen,
      platform::es::EventType::NotifyReaddir,
      platform::es::EventType::NotifyAuthorizationPetition,
      platform::es::EventType::NotifyAuthorizationJudgement,
  };

 private:
  QELEndpointSecurityManager(Collaborators collaborators, Options options);
  void establishClient(const ClientFactory& factory);
  void intake(const MessageRef& message);
  void armFallback(const MessageRef& message, std::shared_ptr<std::atomic<bool>> handled);
  void deadlineReached(const MessageRef& message, bool handlerReturned);
  // `onReader`: on the client's reader, with a callback that hands on what may wait.
  void handleLaunch(const MessageRef& message, bool onReader);
  // The name of `parent`, vouched for by `launching` still having it as its parent after the
  // read (empty otherwise); unchecked without a held process.
  std::string parentNameOf(pid_t parent, const platform::ProcessHandle* launching) const;
  // Whether the launch of `user` is to be denied because held launches leave no more of the
  // service's descriptors free than the reserve, and the user holds the most of them; one line
  // for each user so denied, until more are free.
  bool heldLaunchesLeaveOnlyTheReserve(uid_t user);
  // Whether the launched file is the system tool at one of the quick-allow paths.
  bool isQuickAllowed(const platform::es::ExecEvent& exec, std::string_view path) const;
  // What keeps a launch counted against its user while any part of the manager holds it.
  using LaunchCount = std::shared_ptr<void>;
  class UserLaunches;
  // Evaluates the launch, and then every launch of its pid that came meanwhile, in order.
  void holdAndEvaluate(MessageRef message, DecisionMessage buffer, bool onReader,
                       LaunchCount count);
  void evaluateLane(MessageRef message, DecisionMessage buffer, bool onReader, LaunchCount count);
  // The next launch waiting in the pid's lane, or false (the lane is closed then).
  bool takeNextInLane(MessageRef& message, DecisionMessage& buffer, LaunchCount& count);
  // Hands `work` for the launch to its user's turn; it is told whether the launch is still to
  // be decided (false when its fallback denied it while it waited).
  void postInTurn(const MessageRef& message, uid_t user, std::function<void(bool)> work);
  // Whether the launch, handed to its turn, may start now (it is no longer queued then). One
  // that waited there longer than the time it has left before its fallback is denied instead:
  // its decision could not end in time, and only its own user's launches kept it waiting.
  bool startTurn(const MessageRef& message);
  // Whether the reader decides this launch itself; on the reader only.
  bool decidesOnReader(uid_t user, const platform::es::Message& message,
                       std::chrono::steady_clock::time_point now);
  // Notes the reader's time a launch of the user took; on the reader only.
  void chargeReader(uid_t user, std::chrono::steady_clock::time_point started,
                    std::chrono::steady_clock::time_point ended);
  // Whether the reader decided a launch of another user than `user` after `since`; on the
  // reader only.
  bool readerDecidedForAnotherSince(uid_t user, std::chrono::steady_clock::time_point since) const;
  // Holds the launch and runs the callback; on the reader, the part the callback handed on,
  // to be run on a decision thread (the launch stays held meanwhile), or nothing.
  std::function<void()> evaluateHeld(const MessageRef& message, const DecisionMessage& buffer,
                                     bool onReader, const LaunchCount& count);
  // After the callback (and any part it handed on) returned: a launch left unanswered waits
  // for the user; one the fallback answered meanwhile leaves the table.
  void evaluationReturned(const MessageRef& message, const DecisionMessage& buffer);
  void dropHeldMessage(pid_t pid, std::string_view why);
  void processAuthorization(const MessageRef& message, bool judgement);
  void createInstallerOpenClient();

  Collaborators collaborators_;
  // Held shared while candidate tracking runs, exclusively to forget it.
  std::shared_mutex trackingMutex_;
  Options options_;
  platform::Logger log_{"com.velmora.qel", "esmanager"};
  // The client's reader calls in through it; closed first when the manager goes.
  std::shared_ptr<platform::es::CallGate> clientGate_ = std::make_shared<platform::es::CallGate>();
  std::unique_ptr<Client> client_;
  // Each launch's fallback, on the client's clock one task at a time; made with the client.
  std::shared_ptr<FallbackSchedule> fallbacks_;

  // A launch in the table: held from its evaluation's start until it is answered.
  struct HeldLaunch {
    MessageRef message;
    bool evaluating = true;  // its evaluation has not returned yet
    LaunchCount count;
    LaunchCount waitingForAPerson;  // once its evaluation left it waiting for one
  };
  // A launch waiting behind the running evaluation of an earlier launch of its pid.
  struct WaitingLaunch {
    MessageRef message;
    DecisionMessage buffer;
    LaunchCount count;
  };
  // Launches handed to their user's turn that have not started there, with their user.
  struct QueuedLaunch {
    MessageRef message;
    uid_t user = 0;
    platform::es::Clock::TimePoint queuedAt{};
  };
  std::map<const platform::es::Message*, QueuedLaunch> queuedTurns_;
  // Guards the table and the lanes; never held across an evaluation.
  mutable std::mutex esMessageMapMutex_;
  std::map<std::int32_t, HeldLaunch> esMessageMap_;
  // One lane per pid whose launch is being evaluated, with the launches waiting behind it.
  std::map<std::int32_t, std::deque<WaitingLaunch>> lanes_;
  std::mutex callbackMutex_;
  DecisionCallback decisionCallback_;
  // The callback hands on what may wait: launches are decided on the client's reader.
  bool decidesOnReader_ = false;
  std::atomic<bool> listening_ = false;

  std::shared_ptr<QELAuthOpenESClient> authOpenClient_;
  std::mutex openSubscriptionMutex_;

  std::shared_ptr<UserLaunches> userLaunches_;
  platform::OpenDescriptors descriptors_;
  std::mutex descriptorsMutex_;
  std::set<uid_t> toldShortOfDescriptors_;  // users denied for it, until more are free
  struct DescriptorsSeen {
    std::size_t left = 0;
    std::chrono::steady_clock::time_point at{};
  };
  DescriptorsSeen descriptorsSeen_;  // the last look at them
  // Of those, the launches each user has waiting for a person's answer.
  std::shared_ptr<UserLaunches> waitingForAPerson_;
  // The reader's time each user's launches took lately, owed back at a share of the time
  // passing; on the reader only.
  struct ReaderShare {
    std::chrono::steady_clock::duration owed{};
    std::chrono::steady_clock::time_point settled{};
  };
  std::map<uid_t, ReaderShare> readerShares_;
  // When the reader's last decision of a launch ended, and its user; the same of the last one
  // of another user than that.
  struct ReaderDecision {
    uid_t user = 0;
    std::chrono::steady_clock::time_point ended{};
  };
  ReaderDecision lastReaderDecision_;
  ReaderDecision lastReaderDecisionOfAnother_;
  // The user of the reader's last launch, and until when users count as launching side by side.
  std::optional<uid_t> lastReaderUser_;
  std::chrono::steady_clock::time_point sideBySideUntil_{};

  std::unique_ptr<HandoffThreads> authPool_;
  // Runs a launch's work in its user's turn (through authDispatch where that is given).
  std::function<void(std::function<void()>, uid_t)> turnDispatch_;
  std::unique_ptr<asio::thread_pool> notifyPool_;
};

}  // namespace qel
