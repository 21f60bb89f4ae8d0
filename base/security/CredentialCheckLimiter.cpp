/*
 * Runs credential checks on a thread pool, one at a time for each asking uid, and delays the
 * refusals those checks give. check() queues a request and starts runNext() only if the uid had no
 * entry in askers_; runNext() takes the shared turn, checks and answers, and finished() starts the
 * next or erases the entry. An entry therefore means that work for the uid is already under way.
 * mutex_ guards the table and is not held while a check or an answer runs.
 */
#include "base/security/CredentialCheckLimiter.h"

#include <openssl/crypto.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>

#include "base/config/settings/TimingSettings.h"
#include "platform/root/SystemRoot.h"

namespace zv {

CredentialCheckLimiter::Options CredentialCheckLimiter::defaultOptions() {
  Options options;
  options.refusalDelay = std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds("authorizationRefusalDelay", kDefaultRefusalDelay));
  options.sharedTurns =
      platform::SystemRoot::resolve(platform::SystemRoot::kSocketFolder) / kSharedTurnsFolder;
  return options;
}

CredentialCheckLimiter::CredentialCheckLimiter(std::shared_ptr<CredentialCheck> check,
                                               std::string subsystem, Options options)
    : check_(std::move(check)),
      options_(options),
      logger_(std::move(subsystem), "authorization"),
      pool_(options.threads) {
  // With an empty folder there are no shared turns, and takeSharedTurn() then lets each check go
  // ahead.
  if (!options_.sharedTurns.empty()) sharedTurns_.emplace(options_.sharedTurns);
}

CredentialCheckLimiter::~CredentialCheckLimiter() {
  pool_.stop();
  // After the join no pool thread can touch the table, so the loop below needs no lock.
  pool_.join();
  for (auto& [uid, asker] : askers_)
    for (auto& pending : asker.waiting)
      OPENSSL_cleanse(pending.password.data(), pending.password.size());
}

void CredentialCheckLimiter::check(uid_t asker, std::string user, std::string password,
                                   Answer answer, AccountCondition condition) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    auto found = askers_.find(asker);
    // The check being run has already left the queue and is not counted: with a limit of 2, one
    // running and two waiting are held, and a fourth is refused.
    if (found != askers_.end() && found->second.waiting.size() >= options_.waitingPerAsker) {
      OPENSSL_cleanse(password.data(), password.size());
      logger_.error("uid {} already has {} credential checks waiting: one more is refused", asker,
                    found->second.waiting.size());
      // Posted because mutex_ is held here: an answer called directly that asked for another check
      // would lock it again. This refusal goes out without the refusal delay.
      asio::post(pool_, [answer = std::move(answer)] { answer(Outcome::refused); });
      return;
    }
    // Must be read before the next statement, whose operator[] creates the entry.
    start = found == askers_.end();
    askers_[asker].waiting.push_back(
        {std::move(user), std::move(password), std::move(answer), std::move(condition)});
  }
  if (start) asio::post(pool_, [this, asker] { runNext(asker); });
}

// Blocks the calling thread until the answer comes, refusal delay included. On a thread of the
// pool it would hold up a thread the check itself may need.
CredentialCheckLimiter::Outcome CredentialCheckLimiter::checkAndWait(uid_t asker, std::string user,
                                                                     std::string password,
                                                                     AccountCondition condition) {
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto future = outcome->get_future();
  check(
      asker, std::move(user), std::move(password),
      [outcome](Outcome result) { outcome->set_value(result); }, std::move(condition));
  return future.get();
}

void CredentialCheckLimiter::afterRefusalDelay(std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pool_, options_.refusalDelay);
  // The handler holds the timer, since destroying it would cancel the wait. No pool thread is
  // occupied meanwhile, and a cancelled wait drops the task.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
    if (!error) task();
  });
}

// True means the check may run now. On false the caller must stop, as the next step is already
// arranged: a busy turn has runNext() called again after sharedTurnRetry, with the request still
// at the head of the queue, while a failed attempt removes that request and refuses it after the
// delay.
bool CredentialCheckLimiter::takeSharedTurn(uid_t asker) {
  if (!sharedTurns_) return true;
  auto attempt = sharedTurns_->tryTake(asker);
  using Turn = SharedAskerTurns::Attempt::Outcome;
  if (attempt.outcome == Turn::taken) {
    std::lock_guard lock(mutex_);
    askers_[asker].turn = std::move(attempt.turn);
    return true;
  }
  if (attempt.outcome == Turn::busy) {
    auto timer = std::make_shared<asio::steady_timer>(pool_, options_.sharedTurnRetry);
    timer->async_wait([this, timer, asker](const std::error_code& error) {
      if (!error) runNext(asker);
    });
    return false;
  }
  // Without the record another program's guesses would not count: the check is refused.
  logger_.error("A credential check of uid {} is refused: {}.", asker, attempt.failure);
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto& waiting = askers_[asker].waiting;
    pending = std::move(waiting.front());
    waiting.pop_front();
  }
  OPENSSL_cleanse(pending.password.data(), pending.password.size());
  afterRefusalDelay([this, asker, answer = std::move(pending.answer)] {
    answer(Outcome::refused);
    finished(asker);
  });
  return false;
}

// The asker's first waiting check, on a thread of the pool, once the asker's shared turn is
// this limiter's; the asker stays in the table (so its next check waits) until the answer has
// gone.
void CredentialCheckLimiter::runNext(uid_t asker) {
  if (!takeSharedTurn(asker)) return;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto& waiting = askers_[asker].waiting;
    pending = std::move(waiting.front());
    waiting.pop_front();
  }
  // Without a checker nothing is granted. The password is wiped as soon as it has been judged,
  // before the condition, which sees only the user name, is asked. A condition that fails leads to
  // the same delayed refusal as a wrong password.
  bool granted = check_ && check_->check(pending.user, pending.password) == Outcome::granted;
  OPENSSL_cleanse(pending.password.data(), pending.password.size());
  if (granted && pending.condition) granted = pending.condition(pending.user);
  if (granted) {
    pending.answer(Outcome::granted);
    return finished(asker);
  }
  // finished() waits for the delay too, so the uid's next check cannot start earlier: with a delay
  // of 2 seconds, three wrong passwords in a row take at least 6.
  afterRefusalDelay([this, asker, answer = std::move(pending.answer)] {
    answer(Outcome::refused);
    finished(asker);
  });
}

// Needs the uid's entry to be in the table, which holds from check() until the erase below. Once
// it is erased, the next check() finds no entry and starts the work afresh.
void CredentialCheckLimiter::finished(uid_t asker) {
  {
    std::lock_guard lock(mutex_);
    auto found = askers_.find(asker);
    // Given back between checks, so that another program's waiting check may take it.
    found->second.turn.reset();
    if (found->second.waiting.empty()) {
      askers_.erase(found);
      return;
    }
  }
  // Posted rather than called, so that a long queue does not nest runNext() and finished() ever
  // deeper.
  asio::post(pool_, [this, asker] { runNext(asker); });
}

}  // namespace zv
