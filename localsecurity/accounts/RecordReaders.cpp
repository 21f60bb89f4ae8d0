/*
 * Converts the text and byte attributes of a directory record into typed values, giving nothing
 * where a value is missing or malformed. The password time passes through three layers:
 * dataValue() fetches the bytes, policyData() decodes them into a dictionary and
 * passwordLastSetTime() picks one entry, and nothing from one layer ends the chain. accountFlags()
 * relies on the platform's authentication check instead.
 */
#include "localsecurity/accounts/RecordReaders.h"

#include <algorithm>
#include <cctype>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/util/StringHelpers.h"
#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity::RecordReaders {
namespace {

const platform::Logger& logger() {
  static const platform::Logger instance = localSecurityLogger(LogCategory::odRecord);
  return instance;
}

std::string firstRecordName(const platform::DirectoryRecord& record) {
  return DirectoryRecords::stringValue(record, platform::kAttributeRecordName)
      .value_or("<unknown>");
}

}  // namespace

std::optional<std::int64_t> integerValue(const platform::DirectoryRecord& record,
                                         std::string_view attribute) {
  const auto text = DirectoryRecords::stringValue(record, attribute);
  if (!text) return std::nullopt;
  const auto value = decimalInteger<std::int64_t>(*text);
  // A missing attribute has already returned silently, so this line means text was there but did
  // not parse.
  if (!value)
    logger().error("Attribute {} not a valid integer ({}) for record {}", attribute, *text,
                   record.name);
  return value;
}

std::optional<std::vector<std::uint8_t>> dataValue(const platform::DirectoryRecord& record,
                                                   std::string_view attribute) {
  // Byte values are kept apart from text values, and are looked up first. An entry with an empty
  // list gives nothing, without a log line.
  const auto found = record.dataAttributes.find(attribute);
  if (found != record.dataAttributes.end()) {
    if (found->second.empty()) return std::nullopt;
    return found->second.front();
  }
  // Reached only without a byte entry: an attribute present as text has the wrong type and is
  // logged, while one absent from both maps is silent.
  if (record.attributes.contains(attribute))
    logger().error("Attribute {} for record {} not of type [Data]",
                   DirectoryRecords::attributeShortName(attribute, "unknown"), record.name);
  return std::nullopt;
}

bool isBuiltIn(const platform::DirectoryRecord& record) {
  const auto names = DirectoryRecords::stringValues(record, platform::kAttributeRecordName);
  if (!names) return false;
  return std::ranges::any_of(*names, [](const std::string& name) {
    // substr() stops at the end of a shorter name, which then simply fails the comparison;
    // "Builtin_Users" is cut to "Builtin" and matches.
    std::string upper(name.substr(0, 7));
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::ranges::transform(upper, upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == "BUILTIN";
  });
}

std::optional<platform::PlistValue::Dictionary> policyData(
    const platform::DirectoryRecord& record) {
  const auto data = dataValue(record, platform::kAttributeAccountPolicyData);
  if (!data) return std::nullopt;
  // The view only borrows the bytes, so data has to stay alive while they are parsed.
  auto decoded = platform::parsePropertyList(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!decoded) {
    // The property-list reader's error domain, as the line has always named it.
    logger().info("Error deserializing accountPolicyData: {}", "PropertyListError");
    return std::nullopt;
  }
  const auto* dictionary = decoded->as<platform::PlistValue::Dictionary>();
  if (!dictionary) {
    logger().error("accountPolicyData not in expected format for record {}", record.name);
    return std::nullopt;
  }
  // The pointer leads into decoded, which ends with this function, so the dictionary is returned
  // as a copy.
  return *dictionary;
}

std::optional<std::chrono::system_clock::time_point> passwordLastSetTime(
    const platform::DirectoryRecord& record) {
  const auto policy = policyData(record);
  if (!policy) return std::nullopt;
  const auto found = policy->find("passwordLastSetTime");
  // The entry may be stored as a real or as an integer, and both are accepted. Any other type
  // leaves this empty and is logged as missing, just like an absent entry.
  std::optional<double> seconds;
  if (found != policy->end()) {
    if (const auto* real = found->second.as<double>()) seconds = *real;
    if (const auto* integer = found->second.as<std::int64_t>())
      seconds = static_cast<double>(*integer);
  }
  if (!seconds) {
    logger().info("passwordLastSetTime value missing for record {}", record.name);
    return std::nullopt;
  }
  // Seconds count from the system clock's epoch, the start of 1970 in UTC. The cast goes through a
  // floating-point duration, so a fraction such as 0.5 survives as far as the clock's tick allows.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(*seconds)));
}

AccountFlags accountFlags(const platform::DirectoryRecord& record) {
  const auto allowed = platform::authenticationAllowed(record);
  if (allowed) return AccountFlags::enabledUser();
  // A disabled account is an ordinary answer and is not logged. Other errors are, at debug level,
  // but they also yield the disabled flags.
  if (allowed.error().code != platform::kDirectoryAccountDisabled)
    logger().debug("authenticationAllowed() for account {} returned error {}: {}",
                   firstRecordName(record), allowed.error().code, allowed.error().description);
  return AccountFlags::disabledUser();
}

}  // namespace zv::localsecurity::RecordReaders
