#pragma once

#include <sys/types.h>

#include <expected>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/endpointsecurity/ClientBase.h"

namespace platform::es {

// A client fed by a test or a script instead of the kernel. Every answer, with its cache flag
// and who gave it, and every cache clear is recorded; deadlines run on the clock it is given
// (a FakeClock in tests). Events of types not subscribed are dropped, as the kernel would not
// report them; events of the agent's own process (setAgentProcess) are answered as muted.
//
// A script is JSON lines, one event each:
//   {"type": "AUTH_EXEC", "pid": 1200, "ppid": 1, "path": "/usr/bin/true",
//    "arguments": ["true"], "euid": 0, "egid": 0, "device": 2049, "inode": 17,
//    "changeTime": 1700000000, "actorPath": "/bin/sh"}
// "type" is any eventTypeName(); "rights" (petitions), "granted" (judgements, right → bool) and
// "status" (exits) where they apply. Blank lines and lines starting with "#" are skipped.
class ScriptedClient final : public ClientBase {
 public:
  struct RecordedAnswer {
    std::uint64_t sequence = 0;
    EventType eventType = EventType::AuthExec;
    pid_t pid = 0;
    std::string path;  // the launched or opened file
    Answer answer;
    RespondResult result = RespondResult::Success;
    Clock::TimePoint at;
  };

  ScriptedClient(Handler handler, ClientOptions options, std::shared_ptr<Clock> clock);
  ~ScriptedClient() override;

  bool subscribe(std::span<const EventType> events) override;
  bool unsubscribe(std::span<const EventType> events) override;
  bool unsubscribeAll() override;
  void muteAgentProcesses(std::span<const EventType> stillDelivered) override;
  bool clearCache() override;
  std::string processName(pid_t pid) const override;

  // Feeds one event as the platform would; nothing when its type is not subscribed.
  MessageRef deliver(EventType type, ProcessRecord actor, EventPayload payload);
  // Feeds each event of a script in turn; the error names the first bad line.
  std::expected<std::size_t, std::string> deliverScript(std::istream& script);

  // The pid that counts as the agent's own process, and short names for processName().
  void setAgentProcess(pid_t pid);
  void setProcessName(pid_t pid, std::string name);
  // Makes the next answers fail as the kernel refuses one for a process that is gone.
  void failAnswers(bool fail);

  std::vector<RecordedAnswer> answers() const;
  std::optional<RecordedAnswer> answerFor(std::uint64_t sequence) const;
  std::size_t cacheClears() const;
  std::set<EventType> subscriptions() const;

 protected:
  RespondResult writeAnswer(Message& message, const Answer& answer) override;

 private:
  mutable std::mutex mutex_;
  std::set<EventType> subscribed_;
  bool mutingAgent_ = false;
  std::set<EventType> deliveredWhenMuted_;
  std::optional<pid_t> agentPid_;
  std::map<pid_t, std::string> names_;
  bool failAnswers_ = false;
  std::vector<RecordedAnswer> answers_;
  std::size_t cacheClears_ = 0;
};

}  // namespace platform::es
