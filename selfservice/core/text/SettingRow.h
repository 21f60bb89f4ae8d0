#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield {

// Shown for a value the application does not have.
inline constexpr std::string_view kEmptyValue = "<empty>";

// A labelled value row: the value is formatted once, when the row is made, and both texts are
// shown verbatim.
struct SettingRow {
  std::string label;
  std::string value;

  // A present text unchanged, also when empty.
  static SettingRow text(std::string label, const std::optional<std::string>& value);
  // Upper-case 8-4-4-4-12.
  static SettingRow identifier(std::string label, const std::optional<zv::Uuid>& value);
  // With the locale's grouping separators ("1,234" in en_US, "1.234" in de_DE).
  static SettingRow integer(std::string label, std::optional<std::int64_t> value,
                            const DisplayLocale& locale);
  // Medium date and medium time.
  static SettingRow date(std::string label,
                         std::optional<std::chrono::system_clock::time_point> value,
                         const DisplayLocale& locale);

  bool operator==(const SettingRow&) const = default;
};

// An integer with the locale's grouping separators.
std::string groupedInteger(std::int64_t value, const DisplayLocale& locale);

}  // namespace wrenfield
