#pragma once

#include <sys/types.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/security/CredentialCheck.h"
#include "base/security/SharedAskerTurns.h"
#include "platform/log/Logger.h"

namespace zv {

// Slows the guessing of passwords for every program that checks one for a caller. Each asker
// (the uid of the process that sent the name and password) has one check under way at a time,
// and a refused check is answered only after the refusal delay, during which that asker's next
// check waits too: one asker gets at most one refused guess per delay, however many requests
// it makes at once. Askers never wait for each other: checks run on a small pool of threads of
// their own, and a delay is a timer, which holds no thread. A password is wiped once checked.
// At most `waitingPerAsker` checks of one asker wait; a further one is refused unchecked.
class CredentialCheckLimiter {
 public:
  using Outcome = CredentialCheck::Outcome;
  using Answer = std::function<void(Outcome)>;
  // What the account must be besides (a member of a right's group), asked only of credentials
  // that passed.
  using AccountCondition = std::function<bool(const std::string& user)>;

  static constexpr std::chrono::seconds kDefaultRefusalDelay{2};
  // The folder of the shared turns, in the services' socket folder (which only root changes).
  static constexpr std::string_view kSharedTurnsFolder = "credential-checks";

  struct Options {
    std::chrono::milliseconds refusalDelay = kDefaultRefusalDelay;
    std::size_t threads = 4;
    std::size_t waitingPerAsker = 32;
    // The folder of the turns shared with the other programs that check; none: this limiter's
    // own turns alone.
    std::filesystem::path sharedTurns;
    // How soon a turn another program holds is looked at again.
    std::chrono::milliseconds sharedTurnRetry{50};
  };

  // The delay is the "authorizationRefusalDelay" setting (2 s by default); the turns are shared
  // in the system root's socket folder.
  static Options defaultOptions();

  // Logs under the subsystem of the program that checks.
  CredentialCheckLimiter(std::shared_ptr<CredentialCheck> check, std::string subsystem,
                         Options options = defaultOptions());
  // Checks under way finish; answers still to come are dropped.
  ~CredentialCheckLimiter();
  CredentialCheckLimiter(const CredentialCheckLimiter&) = delete;
  CredentialCheckLimiter& operator=(const CredentialCheckLimiter&) = delete;

  // Queues the check; `answer` runs once, on a thread of the limiter: at once for a grant, after
  // the delay for a refusal.
  void check(uid_t asker, std::string user, std::string password, Answer answer,
             AccountCondition condition = {});
  // The same, waited for on the calling thread, for callers that have a thread of their own for
  // each request.
  Outcome checkAndWait(uid_t asker, std::string user, std::string password,
                       AccountCondition condition = {});
  // Runs `task` on a thread of the limiter once the refusal delay has passed, for refusals that
  // need no check (an unknown token, an operation the caller may not make).
  void afterRefusalDelay(std::function<void()> task);

 private:
  struct Pending {
    std::string user;
    std::string password;
    Answer answer;
    AccountCondition condition;
  };
  struct Asker {
    std::deque<Pending> waiting;
    // The shared turn, held from the check until its answer went.
    platform::UniqueFd turn;
  };

  void runNext(uid_t asker);
  // Takes the asker's shared turn, or arranges runNext once it may be free; false when the
  // check must not run now (its answer is then on its way, or a retry is).
  bool takeSharedTurn(uid_t asker);
  void finished(uid_t asker);

  std::shared_ptr<CredentialCheck> check_;
  Options options_;
  std::optional<SharedAskerTurns> sharedTurns_;
  platform::Logger logger_;
  asio::thread_pool pool_;
  std::mutex mutex_;
  // An asker is here while one of its checks runs or waits for its delay.
  std::map<uid_t, Asker> askers_;
};

}  // namespace zv
