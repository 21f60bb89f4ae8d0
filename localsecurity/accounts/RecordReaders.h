#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "localsecurity/accounts/AccountFlags.h"
#include "platform/directory/Directory.h"
#include "platform/plist/PropertyList.h"

// Typed readers of one directory record, over the base library's text readers. None fails: a
// value that cannot be read is absent, with a line of the daemon's "odrecord" category.
namespace zv::localsecurity::RecordReaders {

// The first text value as a signed 64-bit decimal number: an optional sign, then digits only.
// Nothing for a missing attribute; an unreadable number is logged.
std::optional<std::int64_t> integerValue(const platform::DirectoryRecord& record,
                                         std::string_view attribute);
// The first byte value; nothing when there is none.
std::optional<std::vector<std::uint8_t>> dataValue(const platform::DirectoryRecord& record,
                                                   std::string_view attribute);
// True when one of the record's names, upper-cased, begins with "BUILTIN".
bool isBuiltIn(const platform::DirectoryRecord& record);
// The account policy data: a property list whose root is a dictionary.
std::optional<platform::PlistValue::Dictionary> policyData(const platform::DirectoryRecord& record);
// The last password change, from the policy data's "passwordLastSetTime".
std::optional<std::chrono::system_clock::time_point> passwordLastSetTime(
    const platform::DirectoryRecord& record);
// 513 when the user may authenticate, 515 otherwise.
AccountFlags accountFlags(const platform::DirectoryRecord& record);

}  // namespace zv::localsecurity::RecordReaders
