#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/endpointsecurity/Clock.h"
#include "platform/endpointsecurity/EsTypes.h"
#include "platform/endpointsecurity/Message.h"

namespace platform::es {

struct ClientOptions {
  // How long an authorization may wait for its answer, counted from its receipt. A message
  // still unanswered then is answered by the client itself, so a launch never waits for ever:
  // allowed, unless its holder asked for a denial (Message::denyAtDeadline).
  std::chrono::nanoseconds deadline = std::chrono::seconds(60);
  // Cached answers kept at most; the cache starts afresh when it is full.
  std::size_t cacheCapacity = 65536;
};

// Descriptors a client's process keeps free of held launches: for the next event read (its own
// and its process's), its file's digest and its name, for each decision under way at once.
constexpr std::size_t kLaunchDescriptorReserve = 256;

// What a client has done since it was made.
struct ClientStatistics {
  std::uint64_t delivered = 0;           // messages handed to the handler
  std::uint64_t answeredFromCache = 0;   // authorizations answered by a cached answer
  std::uint64_t answeredMuted = 0;       // authorizations of the agent's own processes
  std::uint64_t answeredAtDeadline = 0;  // authorizations nobody answered in time
  std::uint64_t readerWakeups = 0;       // times the backend's reader woke (0 where none)
};

// One subscriber to the system's launch, file and process events. The handler is called once
// per message on the client's own thread and must only route it (hand it to a queue): the
// client cannot read the next event until it returns. An authorization must be answered,
// from any thread, before its deadline.
class Client {
 public:
  using Handler = std::function<void(Client&, const MessageRef&)>;

  virtual ~Client() = default;

  virtual bool subscribe(std::span<const EventType> events) = 0;
  virtual bool unsubscribe(std::span<const EventType> events) = 0;
  virtual bool unsubscribeAll() = 0;
  // Events whose acting process is the agent's own are answered allow at once, uncached, and
  // not delivered; events of the listed types are still delivered (exits, for one).
  virtual void muteAgentProcesses(std::span<const EventType> stillDelivered) = 0;
  // Authorizations of processes running none of these executables (real paths, exactly) are
  // allowed at once, uncached, and not delivered; an empty list delivers every process's again.
  // Where the platform reports every opener, this keeps all the others from waiting on the agent.
  virtual void deliverOnlyFromExecutables(std::vector<std::string> executables) = 0;

  // Answers an authorization once; a cached answer is given again without a message to every
  // later authorization of the same file version, until the cache is cleared.
  virtual RespondResult respondAuthResult(const MessageRef& message, AuthResult result,
                                          bool cache) = 0;
  // Answers an open with the flags it may have; kAllOpenFlags lets it through unchanged.
  virtual RespondResult respondFlagsResult(const MessageRef& message, std::uint32_t flags,
                                           bool cache) = 0;
  virtual bool clearCache() = 0;

  // The short name of a running process (empty when it is gone).
  virtual std::string processName(pid_t pid) const = 0;
  // The clock of deadlines, also for the caller's own timers about messages.
  virtual Clock& clock() = 0;
  virtual ClientStatistics statistics() const = 0;
};

}  // namespace platform::es
