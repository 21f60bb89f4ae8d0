/*
 * Turns script lines or direct calls into messages for the client's handler and records what is
 * answered. deliverScript parses each line into an actor and a payload and passes them to deliver,
 * which drops unsubscribed types and hands the rest to the base class, as muted or as ordinary
 * events. Answers come back through writeAnswer, which stores them for answers() and answerFor().
 * One mutex guards the subscriptions, mute settings, names and records; deliver and clearCache
 * release it before calling the base class, since writeAnswer takes it again.
 */
#include "platform/endpointsecurity/scripted/ScriptedClient.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

namespace platform::es {
namespace {

using Json = nlohmann::json;

// A missing key and a JSON null both give the fallback. A value of the wrong type throws
// Json::exception, which deliverScript reports as an error on that line.
template <typename T>
T member(const Json& line, const char* key, T fallback) {
  const auto found = line.find(key);
  if (found == line.end() || found->is_null()) return fallback;
  return found->get<T>();
}

// Only the path's key varies; the other keys are fixed, so in a rename "device", "inode" and
// "changeTime" describe the source. The default mode is a regular file with permissions 0755.
FileRecord fileAt(const Json& line, const char* pathKey) {
  FileRecord file;
  file.path = member<std::string>(line, pathKey, "");
  file.device = member<std::uint64_t>(line, "device", 0);
  file.inode = member<std::uint64_t>(line, "inode", 0);
  file.changeSeconds = member<std::int64_t>(line, "changeTime", 0);
  file.mode = member<mode_t>(line, "mode", 0100755);
  return file;
}

// Only the path is filled in: "/tmp/a" gives "/tmp", and a bare "a" gives an empty path.
FileRecord folderOf(const std::string& path) {
  FileRecord folder;
  folder.path = std::filesystem::path(path).parent_path().string();
  return folder;
}

EventPayload payloadOf(EventType type, const Json& line, const ProcessRecord& actor) {
  switch (type) {
    case EventType::AuthExec: {
      ExecEvent exec;
      // The target starts as a copy of the actor, so pid, euid and egid carry over; only the
      // parent and the executable are then replaced.
      exec.target = actor;
      exec.target.ppid = member<pid_t>(line, "ppid", 1);
      exec.target.executable = fileAt(line, "path");
      exec.arguments = member<std::vector<std::string>>(line, "arguments", {});
      return exec;
    }
    case EventType::AuthOpen:
    case EventType::NotifyOpen:
      return OpenEvent{fileAt(line, "path"), member<std::int32_t>(line, "flags", 0)};
    // The path is split into folder and new name: "/tmp/a/b" becomes "/tmp/a" and "b".
    case EventType::AuthCreate: {
      const auto path = member<std::string>(line, "path", "");
      return CreateEvent{folderOf(path), std::filesystem::path(path).filename().string()};
    }
    case EventType::AuthRename: {
      RenameEvent rename;
      rename.source = fileAt(line, "path");
      const auto destination = member<std::string>(line, "destination", "");
      rename.directory = folderOf(destination);
      rename.newName = std::filesystem::path(destination).filename().string();
      return rename;
    }
    case EventType::AuthUnlink: {
      const auto file = fileAt(line, "path");
      return UnlinkEvent{file, folderOf(file.path)};
    }
    case EventType::NotifyReaddir:
      return ReaddirEvent{fileAt(line, "path")};
    case EventType::NotifyExit:
      return ExitEvent{member<int>(line, "status", 0)};
    case EventType::NotifyAuthorizationPetition:
      return AuthorizationPetitionEvent{actor,
                                        member<std::vector<std::string>>(line, "rights", {})};
    case EventType::NotifyAuthorizationJudgement: {
      AuthorizationJudgementEvent judgement{actor, {}};
      // Each value must be a JSON boolean, or get throws. The results come in the sorted order of
      // the right names, since Json keeps its object keys sorted, not in the order of the script.
      const auto granted = member<Json>(line, "granted", Json::object());
      for (const auto& [right, given] : granted.items())
        judgement.results.push_back({right, given.get<bool>()});
      return judgement;
    }
  }
  // Types without a case above are still delivered, with an empty payload.
  return std::monostate{};
}

}  // namespace

ScriptedClient::ScriptedClient(Handler handler, ClientOptions options, std::shared_ptr<Clock> clock)
    : ClientBase(std::move(handler), options, std::move(clock)) {}

// Stopped here and not left to the base destructor: by then writeAnswer's override and the members
// it fills are already gone.
ScriptedClient::~ScriptedClient() { stopWatching(); }

bool ScriptedClient::subscribe(std::span<const EventType> events) {
  std::lock_guard lock(mutex_);
  subscribed_.insert(events.begin(), events.end());
  return true;
}

bool ScriptedClient::unsubscribe(std::span<const EventType> events) {
  std::lock_guard lock(mutex_);
  for (const auto type : events) subscribed_.erase(type);
  return true;
}

bool ScriptedClient::unsubscribeAll() {
  std::lock_guard lock(mutex_);
  subscribed_.clear();
  return true;
}

// Each call replaces the earlier list. It may come before or after setAgentProcess, as deliver
// looks at both settings for each event.
void ScriptedClient::muteAgentProcesses(std::span<const EventType> stillDelivered) {
  std::lock_guard lock(mutex_);
  mutingAgent_ = true;
  deliveredWhenMuted_ = {stillDelivered.begin(), stillDelivered.end()};
}

bool ScriptedClient::clearCache() {
  {
    std::lock_guard lock(mutex_);
    ++cacheClears_;
  }
  return ClientBase::clearCache();
}

std::string ScriptedClient::processName(pid_t pid) const {
  std::lock_guard lock(mutex_);
  const auto found = names_.find(pid);
  return found == names_.end() ? std::string() : found->second;
}

// Returns null only for a type that is not subscribed; a muted event still returns its message.
// The choice is made under the lock, but the message is passed on without it, so a handler may
// answer from inside receive.
MessageRef ScriptedClient::deliver(EventType type, ProcessRecord actor, EventPayload payload) {
  bool muted = false;
  {
    std::lock_guard lock(mutex_);
    if (!subscribed_.contains(type)) return nullptr;
    // An unset agentPid_ equals no pid, so nothing is muted until setAgentProcess is called.
    muted = mutingAgent_ && agentPid_ == actor.pid;
    if (muted && deliveredWhenMuted_.contains(type)) muted = false;
  }
  auto message =
      std::make_shared<Message>(type, actionTypeOf(type), std::move(actor), std::move(payload));
  if (muted) {
    answerMuted(message);
  } else {
    receive(message);
  }
  return message;
}

// Stops at the first bad line; the events before it have already been delivered, but the error
// does not carry their count. Events dropped as unsubscribed are not counted, muted ones are.
std::expected<std::size_t, std::string> ScriptedClient::deliverScript(std::istream& script) {
  std::string text;
  std::size_t lineNumber = 0;
  std::size_t delivered = 0;
  while (std::getline(script, text)) {
    ++lineNumber;
    // The blank test comes first, so front() is not reached on an empty string. A "#" counts only
    // in the first column; after a space the line goes to the JSON parser and fails.
    if (text.find_first_not_of(" \t\r") == std::string::npos || text.front() == '#') continue;
    const auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(lineNumber) + ": " + std::string(why));
    };
    try {
      const auto line = Json::parse(text);
      if (!line.is_object()) return fail("not an object");
      const auto type = eventTypeNamed(member<std::string>(line, "type", ""));
      if (!type) return fail("unknown event type");
      ProcessRecord actor;
      actor.pid = member<pid_t>(line, "pid", 0);
      // The actor's parent is "actorPpid", else "ppid", else 1. With "actorPpid" 50 and "ppid" 3,
      // a launch has an actor with parent 50 and a target with parent 3.
      actor.ppid = member<pid_t>(line, "actorPpid", member<pid_t>(line, "ppid", 1));
      actor.euid = member<uid_t>(line, "euid", 0);
      actor.egid = member<gid_t>(line, "egid", 0);
      actor.executable.path = member<std::string>(line, "actorPath", "");
      // Built before the actor is moved into deliver, because some payloads copy it.
      auto payload = payloadOf(*type, line, actor);
      if (deliver(*type, std::move(actor), std::move(payload))) ++delivered;
    } catch (const Json::exception& error) {
      return fail(error.what());
    }
  }
  return delivered;
}

void ScriptedClient::setAgentProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  agentPid_ = pid;
}

void ScriptedClient::setProcessName(pid_t pid, std::string name) {
  std::lock_guard lock(mutex_);
  names_[pid] = std::move(name);
}

void ScriptedClient::failAnswers(bool fail) {
  std::lock_guard lock(mutex_);
  failAnswers_ = fail;
}

// A refused answer is recorded too, with Failed as its result. The path stays empty for events
// other than launches and opens.
RespondResult ScriptedClient::writeAnswer(Message& message, const Answer& answer) {
  RecordedAnswer record;
  record.sequence = message.sequence();
  record.eventType = message.eventType();
  record.pid = message.process().pid;
  if (const auto* exec = message.get<ExecEvent>()) record.path = exec->target.executable.path;
  if (const auto* open = message.get<OpenEvent>()) record.path = open->file.path;
  record.answer = answer;
  // Read before the lock is taken, so with several threads the order of the records may differ
  // slightly from the order of their times.
  record.at = clock().now();
  std::lock_guard lock(mutex_);
  record.result = failAnswers_ ? RespondResult::Failed : RespondResult::Success;
  answers_.push_back(record);
  return record.result;
}

std::vector<ScriptedClient::RecordedAnswer> ScriptedClient::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// If several records share the sequence number, the earliest recorded is returned, as a copy that
// stays valid once the lock is released.
std::optional<ScriptedClient::RecordedAnswer> ScriptedClient::answerFor(
    std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(answers_.begin(), answers_.end(),
                                  [&](const auto& answer) { return answer.sequence == sequence; });
  if (found == answers_.end()) return std::nullopt;
  return *found;
}

std::size_t ScriptedClient::cacheClears() const {
  std::lock_guard lock(mutex_);
  return cacheClears_;
}

std::set<EventType> ScriptedClient::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

}  // namespace platform::es
