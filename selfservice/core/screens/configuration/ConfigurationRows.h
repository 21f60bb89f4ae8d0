#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/config/settings/RawConfig.h"
#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield {

// One row of the agent configuration table; its title is its identity.
struct ConfigValue {
  std::string title;
  std::string value;
  bool operator==(const ConfigValue&) const = default;
};

// The configuration's rows in their fixed order: nothing for an absent configuration; a
// setting that is absent shows "<empty>"; the override and the two lists only when present (the
// lists also only when not empty); numbers as `decimalText`, flags as "true"/"false", GUIDs in
// lower case one per line, the date in medium date and long time.
std::vector<ConfigValue> configurationRows(const std::optional<zv::RawConfig>& config,
                                           const DisplayLocale& locale);

// The shortest decimal text that reads back as the same number, keeping ".0" on whole numbers
// ("30.0"); exponent form ("1e+16", "1.5e-05") from 1e16 on and below 1e-4.
std::string decimalText(double value);

inline constexpr double kConfigurationViewWidth = 800.0;
inline constexpr double kConfigurationViewHeight = 400.0;
inline constexpr double kConfigurationColumnWidth = 400.0;

}  // namespace wrenfield
