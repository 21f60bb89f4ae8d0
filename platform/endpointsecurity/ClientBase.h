#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/endpointsecurity/Client.h"
#include "platform/endpointsecurity/ResultCache.h"
#include "platform/log/Logger.h"

namespace platform::es {

// The part every backend shares: it stamps each message with its deadline at receipt, answers
// from the result cache before a message is delivered, makes sure an answer is given once,
// stores cached answers, and answers, with an error line, any authorization still unanswered at
// its deadline: allow, or deny where its holder asked for that (Message::denyAtDeadline). A backend
// turns its events into messages, calls receive() for each, and implements writeAnswer() and the
// subscriptions.
class ClientBase : public Client {
 public:
  ~ClientBase() override;

  RespondResult respondAuthResult(const MessageRef& message, AuthResult result, bool cache) final;
  RespondResult respondFlagsResult(const MessageRef& message, std::uint32_t flags,
                                   bool cache) final;
  bool clearCache() override;
  void deliverOnlyFromExecutables(std::vector<std::string> executables) final;
  Clock& clock() final { return *clock_; }
  ClientStatistics statistics() const final;

 protected:
  ClientBase(Handler handler, ClientOptions options, std::shared_ptr<Clock> clock);

  // Tells the kernel (or the script) the answer: allow or not, and for an open its flags.
  // Called at most once per message.
  virtual RespondResult writeAnswer(Message& message, const Answer& answer) = 0;

  // Takes in one message: an authorization is answered from the cache when it can be, and
  // otherwise delivered to the handler with its deadline watched. `receivedAt`: when the
  // backend received it, where that was earlier than now (its deadline counts from then).
  void receive(const MessageRef& message,
               std::optional<Clock::TimePoint> receivedAt = std::nullopt);
  // Allows an authorization of the agent's own processes without delivering it.
  void answerMuted(const MessageRef& message);
  // Stamps a message that is answered without the common path (a backend's own rule).
  void stampReceived(Message& message, std::optional<Clock::TimePoint> receivedAt = std::nullopt);
  // Whether authorizations of a process running this executable are delivered.
  bool deliversExecutable(const std::string& executable) const;
  // Whether only some executables' authorizations are delivered.
  bool deliversSomeExecutablesOnly() const;

  // Ends the deadline watch; every backend calls it first in its destructor, so that no
  // overdue answer reaches a backend half torn down.
  void stopWatching();

  const ClientOptions& options() const { return options_; }
  void countReaderWakeup() { readerWakeups_.fetch_add(1, std::memory_order_relaxed); }
  const Logger& log() const { return log_; }

 private:
  RespondResult answer(const MessageRef& message, const Answer& answer);
  void watchDeadline(const MessageRef& message);
  void armBackstop(Clock::TimePoint when);  // with the watch's mutex held
  void answerOverdue();

  Handler handler_;
  ClientOptions options_;
  std::shared_ptr<Clock> clock_;
  ResultCache cache_;
  Logger log_{"com.velmora.qel", "endpointsecurity"};
  std::atomic<std::uint64_t> nextSequence_{1};
  // Read on every authorization without a lock: replaced whole, never changed in place.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> deliveredExecutables_;

  // Authorizations delivered and not yet answered, oldest (so earliest deadline) first. A
  // backstop task is armed for the first of them whenever the map was empty.
  struct Watch {
    std::mutex mutex;
    // Held shared while an overdue answer is given, exclusively to close the watch.
    std::shared_mutex lifetime;
    std::map<std::uint64_t, std::weak_ptr<Message>> unanswered;
    bool armed = false;
    bool closed = false;
  };
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();

  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> answeredFromCache_{0};
  std::atomic<std::uint64_t> answeredMuted_{0};
  std::atomic<std::uint64_t> answeredAtDeadline_{0};
  std::atomic<std::uint64_t> readerWakeups_{0};
};

}  // namespace platform::es
