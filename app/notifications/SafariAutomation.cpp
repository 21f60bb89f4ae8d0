/*
 * Runs the Safari script in a child process and turns the result into a yes or no on trying again.
 * disableExtensionsNamed() builds the script on the caller's thread and posts it to a single
 * worker thread, which calls runSafariDisableScript() and then the reply. The queue and its thread
 * appear together on first use, guarded by queueMutex_, and the destructor stops and joins them.
 */
#include "app/notifications/SafariAutomation.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <string_view>

#include "app/notifications/SafariScript.h"
#include "platform/process/CommandRunner.h"

namespace trelvan {
namespace {

// Trimmed of white space and line breaks at both ends.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // The last position exists because a first one was found. For " a b\n" they are 1 and 3, so 3
  // characters are kept.
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

}  // namespace

SafariAutomation::SafariAutomation(Options options) : options_(std::move(options)) {}

SafariAutomation::~SafariAutomation() {
  std::lock_guard lock(queueMutex_);
  // Without a queue no thread was ever started, so there is nothing to join.
  if (!queue_) return;
  work_.reset();
  queue_->stop();
  thread_.join();
}

asio::io_context& SafariAutomation::queue() {
  std::lock_guard lock(queueMutex_);
  if (!queue_) {
    queue_ = std::make_unique<asio::io_context>();
    // The work guard keeps run() from returning while the queue is empty; without it the thread
    // could end before the first script is posted.
    work_.emplace(asio::make_work_guard(*queue_));
    thread_ = std::thread([queue = queue_.get()] {
      // The queue's label, cut to the 15 characters a thread name holds.
      ::pthread_setname_np(::pthread_self(), "safari-automat");
      queue->run();
    });
  }
  return *queue_;
}

void SafariAutomation::disableExtensionsNamed(const std::vector<std::string>& names, Reply reply) {
  if (names.empty()) {
    // This reply runs on the caller's thread, while the one below runs on the queue's.
    reply(false);
    return;
  }
  auto script = safariDisableScript(safariTargetList(names));
  auto label = std::to_string(names.size()) + " extension(s)";
  asio::post(queue(), [this, script = std::move(script), label = std::move(label),
                       reply = std::move(reply)] { reply(runSafariDisableScript(script, label)); });
}

bool SafariAutomation::runSafariDisableScript(const std::string& script,
                                              const std::string& label) const {
  if (!options_.runner) {
    // Nothing here can script Safari, so it is as good as not running: nothing to retry.
    log_.info("Safari extension sync: {}", "Safari not running; skipped");
    return false;
  }
  platform::CommandOptions command;
  command.standardInput = script;
  command.timeout = options_.timeLimit;
  command.terminateGrace = std::chrono::seconds(1);
  const auto ran = platform::runCommand({options_.runner->string(), "-"}, command);
  if (!ran) {
    log_.error("Safari extension sync: could not launch osascript for {}: {}", label, ran.error());
    return true;
  }
  const auto output = trimmed(ran->standardOutput);
  const auto errors = trimmed(ran->standardError);
  // Tested before the exit status, so that a run ended for taking too long is reported as such and
  // not as an ordinary failure.
  if (ran->timedOut) {
    log_.error("Safari extension sync failed for {} (osascript exit {}): {}", label,
               ran->exitStatus, "no answer within the time limit");
    return true;
  }
  if (!ran->exitedWith(0)) {
    // Standard error explains a failure best; standard output stands in when it is empty.
    log_.error("Safari extension sync failed for {} (osascript exit {}): {}", label,
               ran->exitStatus, errors.empty() ? output : errors);
    return true;
  }
  if (ran->standardOutputDropped > 0) {
    // Only the beginning of an answer this long was kept: what it asks for cannot be told.
    log_.error("Safari extension sync failed for {} (osascript exit {}): {}", label,
               ran->exitStatus, "its answer is longer than " +
                                    std::to_string(command.outputLimit) + " bytes");
    return true;
  }
  log_.info("Safari extension sync: {}", output);
  return safariAnswerAsksForRetry(output);
}

}  // namespace trelvan
