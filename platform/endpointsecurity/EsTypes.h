#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::es {

// The events a client can subscribe to. Authorization events wait for an answer; notification
// events report what already happened.
enum class EventType {
  AuthExec,
  AuthOpen,
  AuthCreate,
  AuthRename,
  AuthUnlink,
  NotifyExit,
  NotifyOpen,
  NotifyReaddir,
  NotifyAuthorizationPetition,
  NotifyAuthorizationJudgement,
};

enum class ActionType { Auth, Notify };

enum class AuthResult { Allow, Deny };

enum class NewClientResult {
  Success,
  NotPermitted,  // the process lacks the right to watch launches
  Internal,      // anything else; the caller may try again later
};

// What a NotPermitted client lacks, for the lines that report it: on Linux, launches are
// watched through fanotify and the process connector, which only root may open.
inline constexpr std::string_view kNotPermittedReason =
    "not permitted: fanotify and the process connector need root (CAP_SYS_ADMIN and "
    "CAP_NET_ADMIN)";

// The numbers are those callers pass on as a respond result (0 is success).
enum class RespondResult : std::int32_t {
  Success = 0,
  Failed = 2,             // the kernel refused the answer (the process is gone, for one)
  DuplicateResponse = 4,  // the message was answered before
  NotAnswerable = 5,      // a notification, or an answer of the wrong kind for the event
};

// Who gave an answer: the handler through a respond call, or the client itself.
enum class AnswerSource { Handler, Cache, Muted, Deadline };

// One answer to an authorization. For a launch `flags` is 1 for allow and 0 for deny; for an
// open it is the flags allowed.
struct Answer {
  bool allow = true;
  std::uint32_t flags = 1;
  bool cache = false;
  AnswerSource source = AnswerSource::Handler;
};

std::string_view eventTypeName(EventType type);
std::optional<EventType> eventTypeNamed(std::string_view name);
ActionType actionTypeOf(EventType type);
std::string_view respondResultName(RespondResult result);

// Every flag an open may ask for, the answer that lets an open go ahead unchanged.
inline constexpr std::uint32_t kAllOpenFlags = 0xffffffffu;

}  // namespace platform::es
