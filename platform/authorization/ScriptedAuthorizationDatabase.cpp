/*
 * Keeps definitions in a map and scripted failures in another, keyed by call and right, all behind
 * one mutex. Get, set and remove each look for a scripted status first and return it before
 * touching the definitions or the change list, so the list holds only changes that took effect.
 */
#include "platform/authorization/ScriptedAuthorizationDatabase.h"

#include "platform/authorization/AuthorizationStatus.h"

namespace platform {

std::expected<AuthorizationDatabase::Definition, std::int32_t>
ScriptedAuthorizationDatabase::rightGet(const std::string& right) const {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find({Call::Get, right}); failure != failures_.end())
    return std::unexpected(failure->second);
  const auto found = rights_.find(right);
  if (found == rights_.end()) return std::unexpected(AuthorizationStatus::RightNotFound);
  return found->second;
}

std::int32_t ScriptedAuthorizationDatabase::rightSet(const std::string& right,
                                                     const Definition& definition) {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find({Call::Set, right}); failure != failures_.end())
    return failure->second;
  rights_[right] = definition;
  // Replacing a definition is recorded the same way as adding one.
  changes_.push_back("set " + right);
  return AuthorizationStatus::Success;
}

std::int32_t ScriptedAuthorizationDatabase::rightRemove(const std::string& right) {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find({Call::Remove, right}); failure != failures_.end())
    return failure->second;
  if (rights_.erase(right) == 0) return AuthorizationStatus::RightNotFound;
  changes_.push_back("remove " + right);
  return AuthorizationStatus::Success;
}

void ScriptedAuthorizationDatabase::failWith(Call call, const std::string& right,
                                             std::int32_t status) {
  std::lock_guard lock(mutex_);
  // A later status for the same call and right replaces the earlier one. Even Success scripted for
  // Set or Remove leaves the definitions as they were.
  failures_[{call, right}] = status;
}

std::vector<std::string> ScriptedAuthorizationDatabase::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace platform
