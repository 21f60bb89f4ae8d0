#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/plist/PropertyList.h"

namespace qel {

// The validation state of one sudo policy item: its validity window, used when a validation is
// renewed, and for each user name the end of that user's validity.
class QELSudoPluginItemEntry {
 public:
  using Clock = std::chrono::system_clock;

  explicit QELSudoPluginItemEntry(double promptDelay = 0) : promptDelay_(promptDelay) {}
  // From one item of the store file: "promptDelay" (seconds; 0 when missing) and "userValidMap"
  // (user name to date; empty when missing). Values of another kind are left out.
  static QELSudoPluginItemEntry fromPropertyList(const platform::PlistValue& value);

  double promptDelay() const { return promptDelay_; }
  std::optional<Clock::time_point> validEndTime(const std::string& username) const;
  // Nothing removes the user.
  void setValidEndTime(std::optional<Clock::time_point> end, const std::string& username);
  const std::map<std::string, Clock::time_point>& userValidMap() const { return userValidMap_; }

  platform::PlistValue propertyListRepresentation() const;

 private:
  double promptDelay_;
  std::map<std::string, Clock::time_point> userValidMap_;
};

}  // namespace qel
