/*
 * Converts the validation state of one policy item to and from its property list form, and keeps
 * the end of validity per user in a map. fromPropertyList and propertyListRepresentation use the
 * same two keys, so a written entry reads back with the same window and users.
 */
#include "extension/sudo/QELSudoPluginItemEntry.h"

namespace qel {
namespace {

constexpr const char* kPromptDelay = "promptDelay";
constexpr const char* kUserValidMap = "userValidMap";

}  // namespace

QELSudoPluginItemEntry QELSudoPluginItemEntry::fromPropertyList(const platform::PlistValue& value) {
  QELSudoPluginItemEntry entry;
  if (const auto* delay = value.find(kPromptDelay)) {
    // A whole number is taken too, so an integer 300 in the file gives a window of 300.0 seconds;
    // another kind leaves the default of 0.
    if (const auto* real = delay->as<double>())
      entry.promptDelay_ = *real;
    else if (const auto* whole = delay->as<std::int64_t>())
      entry.promptDelay_ = static_cast<double>(*whole);
  }
  // A value that is not a date drops only that user, and the others are still read.
  if (const auto* map = value.find(kUserValidMap))
    if (const auto* users = map->as<platform::PlistValue::Dictionary>())
      for (const auto& [name, end] : *users)
        if (const auto* date = end.as<platform::PlistValue::Date>())
          entry.userValidMap_[name] = *date;
  return entry;
}

std::optional<QELSudoPluginItemEntry::Clock::time_point> QELSudoPluginItemEntry::validEndTime(
    const std::string& username) const {
  const auto found = userValidMap_.find(username);
  if (found == userValidMap_.end()) return std::nullopt;
  return found->second;
}

void QELSudoPluginItemEntry::setValidEndTime(std::optional<Clock::time_point> end,
                                             const std::string& username) {
  // No end means erasing the name, which does nothing for a user not in the map.
  if (end)
    userValidMap_[username] = *end;
  else
    userValidMap_.erase(username);
}

platform::PlistValue QELSudoPluginItemEntry::propertyListRepresentation() const {
  platform::PlistValue::Dictionary users;
  for (const auto& [name, end] : userValidMap_) users[name] = platform::PlistValue(end);
  return platform::PlistValue::Dictionary{{kPromptDelay, platform::PlistValue(promptDelay_)},
                                          {kUserValidMap, platform::PlistValue(std::move(users))}};
}

}  // namespace qel
