/*
 * Turns a command-line flag into one extension request and blocks the calling thread until the
 * outcome arrives or the limit passes. The outcome comes in on a thread of the backend's choosing,
 * so the delegate carries the exit status across under a mutex and a condition variable. The
 * delegate is shared between the waiting caller and the submitted request, so neither depends on
 * the other's lifetime.
 */
#include "app/delegate/SystemExtensionRequestMode.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "enforcement/policy/log/LogMessage.h"

namespace trelvan {
namespace {

// Logs each answer and keeps the first outcome for the waiting request mode.
class OutcomeDelegate : public SystemExtensionRequestDelegate {
 public:
  // Sets no status: the wait goes on, and the time spent on the approval counts against the same
  // limit.
  void requestNeedsUserApproval(const std::string& identifier) override {
    qel::logMessage(qel::kLogInfo, stdout, "System Extension \"{}\" request needs user approval",
                    identifier);
  }
  void requestDidFinish(const std::string& identifier, long result) override {
    qel::logMessage(qel::kLogInfo, stdout, "System Extension \"{}\" request did finish: {}",
                    identifier, result);
    end(0);
  }
  void requestDidFail(const std::string& identifier, int code,
                      const std::string& description) override {
    qel::logMessage(qel::kLogInfo, stdout, "System Extension \"{}\" request did fail: {}",
                    identifier, description);
    // Keeps 1 free for "no outcome": a code of 0 or 1 becomes 2, while 5 stays 5.
    end(std::max(code, 2));
  }

  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers an outcome that came before the wait began, as well as spurious
    // wake-ups. After a timeout status_ is still empty.
    ended_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  void end(int status) {
    std::lock_guard lock(mutex_);
    // A failure reported after a finish leaves the status at 0.
    if (!status_) status_ = status;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
};

}  // namespace

std::optional<SystemExtensionAction> requestedSystemExtensionAction(
    const std::vector<std::string>& arguments) {
  // Whole arguments are compared, so a flag with a suffix such as "=1" does not match.
  const auto given = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  if (given(kLoadSystemExtensionArgument)) return SystemExtensionAction::activate;
  if (given(kUnloadSystemExtensionArgument)) return SystemExtensionAction::deactivate;
  return std::nullopt;
}

int runSystemExtensionRequest(SystemExtensionRequests& requests, SystemExtensionAction action,
                              std::chrono::milliseconds limit) {
  const std::string identifier(kEnforcementExtensionIdentifier);
  qel::logMessage(qel::kLogInfo, stdout, "Requesting '{}' System Extension {}...", identifier,
                  action == SystemExtensionAction::activate ? "activation" : "deactivation");
  auto request = requests.request(action, identifier);
  if (!request) {
    qel::logMessage(qel::kLogInfo, stdout, "No System Extension request could be made for '{}'.",
                    identifier);
    return 1;
  }
  qel::logMessage(qel::kLogInfo, stdout, "Submitting System Extension request...");
  auto delegate = std::make_shared<OutcomeDelegate>();
  request->submit(delegate);
  return delegate->waitFor(limit).value_or(1);
}

}  // namespace trelvan
