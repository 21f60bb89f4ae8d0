/*
 * Translates event types and respond results to names for logs and lookups, and sorts event types
 * into those that wait for an answer and those that only report. Names are spelled out once, in
 * eventTypeName(), and the reverse lookup compares against its results, so the two directions
 * cannot disagree on spelling.
 */
#include "platform/endpointsecurity/EsTypes.h"

namespace platform::es {

std::string_view eventTypeName(EventType type) {
  switch (type) {
    case EventType::AuthExec:
      return "AUTH_EXEC";
    case EventType::AuthOpen:
      return "AUTH_OPEN";
    case EventType::AuthCreate:
      return "AUTH_CREATE";
    case EventType::AuthRename:
      return "AUTH_RENAME";
    case EventType::AuthUnlink:
      return "AUTH_UNLINK";
    case EventType::NotifyExit:
      return "NOTIFY_EXIT";
    case EventType::NotifyOpen:
      return "NOTIFY_OPEN";
    case EventType::NotifyReaddir:
      return "NOTIFY_READDIR";
    case EventType::NotifyAuthorizationPetition:
      return "NOTIFY_AUTHORIZATION_PETITION";
    case EventType::NotifyAuthorizationJudgement:
      return "NOTIFY_AUTHORIZATION_JUDGEMENT";
  }
  // Reached only by a value outside the enumerators.
  return "UNKNOWN";
}

std::optional<EventType> eventTypeNamed(std::string_view name) {
  // A new event type must be added to this list as well, or its name will not be found.
  for (const auto type :
       {EventType::AuthExec, EventType::AuthOpen, EventType::AuthCreate, EventType::AuthRename,
        EventType::AuthUnlink, EventType::NotifyExit, EventType::NotifyOpen,
        EventType::NotifyReaddir, EventType::NotifyAuthorizationPetition,
        EventType::NotifyAuthorizationJudgement}) {
    if (eventTypeName(type) == name) return type;
  }
  return std::nullopt;
}

ActionType actionTypeOf(EventType type) {
  switch (type) {
    case EventType::AuthExec:
    case EventType::AuthOpen:
    case EventType::AuthCreate:
    case EventType::AuthRename:
    case EventType::AuthUnlink:
      return ActionType::Auth;
    // An authorization type missing from the cases above would count as a notification, and
    // ClientBase would then refuse to answer it.
    default:
      return ActionType::Notify;
  }
}

std::string_view respondResultName(RespondResult result) {
  switch (result) {
    case RespondResult::Success:
      return "success";
    case RespondResult::NotAnswerable:
      return "not answerable";
    case RespondResult::DuplicateResponse:
      return "duplicate response";
    case RespondResult::Failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace platform::es
