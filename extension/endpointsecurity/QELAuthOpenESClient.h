#pragma once

#include <sys/types.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/endpointsecurity/CallGate.h"
#include "platform/endpointsecurity/Client.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessHandle.h"

namespace qel {

// What the installer-open client asks of the execution controller: its package flow and its
// copy-install candidates. Calls that find no controller write the error line and do nothing.
class AuthOpenControllerCalls {
 public:
  struct PackageCandidate {
    std::string name;    // the package's file name, its key
    std::string source;  // the package's path
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t vnodeId = 0;
  };

  virtual ~AuthOpenControllerCalls() = default;
  virtual bool available() = 0;
  virtual std::string currentPKG() = 0;
  virtual void setCurrentPKG(std::string path) = 0;
  virtual bool hasCandidateNamed(const std::string& name) = 0;
  virtual void sendInstallerPackageStoredEvent(const QELStoredEvent& event) = 0;
  // Leaves the answer in the event's response.
  virtual void evaluatePoliciesForInstallerPackage(QELStoredEvent& event) = 0;
  // The Installer opened the package: a candidate of that name held for another pid takes the
  // Installer's; otherwise a new one is recorded, with pid 0 while the evaluation still runs.
  // The install right goes to the pid recorded, which is returned.
  virtual std::int32_t recordPackageCandidate(const PackageCandidate& opened,
                                              bool stillEvaluating) = 0;
  // Removes every candidate whose source is the path; the keys removed.
  virtual std::vector<std::string> removeCandidatesWithSource(const std::string& source) = 0;
};

// The execution controller registered in the service container, looked up at each call.
std::shared_ptr<AuthOpenControllerCalls> executionControllerOpenCalls();

// A second event client that decides the Installer's opens of installer packages: the open is
// held while the package's install is evaluated as the install helper's would be, then allowed
// (all flags) or denied (none), and a denied Installer is ended. The package is recorded as a
// copy-install candidate and the Installer's process holds the software-install right.
//
// Where the platform cannot report one program's opens alone, every open on the watched file
// systems arrives while subscribed: an opener that is not the Installer is let through on the
// client's reader thread first thing, before any lock, and the subscription stands only while
// a program is at the Installer's logical path (updateSubscription). Decisions run on a pool
// of their own, never on the reader, which must stay free to let through the opens those
// decisions cause. An open still undecided at its deadline minus the margin is allowed.
//
// The Installer is ended through a handle on its process taken when its open arrived, so a
// process that later got the same pid is never signalled.
class QELAuthOpenESClient final : public std::enable_shared_from_this<QELAuthOpenESClient> {
 public:
  using Client = platform::es::Client;
  using MessageRef = platform::es::MessageRef;
  using ClientFactory =
      std::function<std::expected<std::unique_ptr<Client>, platform::es::NewClientResult>(
          Client::Handler)>;
  using Dispatch = std::function<void(std::function<void()>)>;

  struct Options {
    std::chrono::nanoseconds fallbackMargin = std::chrono::seconds(2);
    // Runs one decision; empty: a pool of `decisionThreads`. Tests run them in place.
    Dispatch dispatch;
    unsigned decisionThreads = 4;
    // The execution controller in the service container when empty.
    std::shared_ptr<AuthOpenControllerCalls> controller;
  };

  static constexpr std::string_view kInstallerPath =
      "/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer";

  // Creates the client once; without one isValid() is false and nothing is ever subscribed.
  static std::shared_ptr<QELAuthOpenESClient> create(const ClientFactory& factory, Options options);
  ~QELAuthOpenESClient();
  QELAuthOpenESClient(const QELAuthOpenESClient&) = delete;
  QELAuthOpenESClient& operator=(const QELAuthOpenESClient&) = delete;

  bool isValid() const { return client_ != nullptr; }
  bool isSubscribed() const;
  void subscribe();
  void unsubscribe();
  // Subscribes while a program is at the Installer's path and unsubscribes when none is;
  // whether it is subscribed afterwards.
  bool updateSubscription();
  bool flushCache();

  // Answers to the synthetic install-helper requests: only logged here. 0.
  std::int32_t postAction(std::int32_t action, const DecisionMessage& message);
  // A denied install's candidates go.
  void completeInstallHelper(const QELStoredEvent& event);

  // Decides one open (on the decision pool); `installer` is the opener's handle, when taken.
  void handleMessage(const MessageRef& message, std::shared_ptr<platform::ProcessHandle> installer);
  // Records the package as a candidate and grants the install right.
  void processCandidate(const MessageRef& message, const QELStoredEvent& event,
                        bool stillEvaluating);
  // SIGTERM through the handle; true when it was sent.
  bool terminateProcess(const platform::ProcessHandle* process, pid_t pid);

  // The Installer's real path under the system root.
  static std::string installerRealPath();
  // Whether a file event may have made or removed the program at the Installer's path.
  static bool touchesInstallerPath(const platform::es::Message& message);

  Client* client() { return client_.get(); }

 private:
  explicit QELAuthOpenESClient(Options options);
  void intake(const MessageRef& message);
  void armFallback(const MessageRef& message, std::shared_ptr<std::atomic<bool>> answered);
  AuthOpenControllerCalls& controller() { return *options_.controller; }

  Options options_;
  platform::Logger log_{"com.velmora.qel", "esauthopen"};
  // The client's reader and clock call in through it; closed first when this client goes.
  std::shared_ptr<platform::es::CallGate> clientGate_ = std::make_shared<platform::es::CallGate>();
  std::unique_ptr<Client> client_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::string installer_;  // kInstallerPath under the system root
  mutable std::mutex subscriptionMutex_;
  bool isSubscribed_ = false;
};

}  // namespace qel
