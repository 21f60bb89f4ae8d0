/*
 * Turns the agent's configuration into title and value pairs for display. `configurationRows`
 * walks the settings in display order and gives each one a small formatter; `valueOr` applies it
 * or puts in the placeholder when the setting is absent. Optional rows are left out by a check
 * before they are added. `decimalText` writes the numbers without regard to the display locale,
 * which only the date uses.
 */
#include "selfservice/core/screens/configuration/ConfigurationRows.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>

#include "selfservice/core/text/DateFormats.h"
#include "selfservice/core/text/SettingRow.h"

namespace wrenfield {

namespace {

// Only absence yields the placeholder: a string that is present but empty goes through `format`
// and stays empty.
template <typename T, typename Format>
std::string valueOr(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string(kEmptyValue);
}

std::string text(const std::string& value) { return value; }

std::string guid(const zv::Uuid& value) { return value.lowercaseString(); }

// The root locale keeps the result the same for every user; under Turkish rules, for one, "I"
// would become a dotless i.
std::string lowercase(const std::string& value) {
  std::string lower;
  icu::UnicodeString::fromUTF8(value).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

std::string guidLines(const std::vector<zv::Uuid>& ids) {
  std::string lines;
  // The newline goes before each id but the first, so the text never ends in one.
  for (const auto& id : ids) lines += (lines.empty() ? "" : "\n") + guid(id);
  return lines;
}

bool hasItems(const std::optional<std::vector<zv::Uuid>>& list) { return list && !list->empty(); }

}  // namespace

std::string decimalText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed form is used only for zero and from 1e-4 up to just below 1e16, which keeps the text far
  // shorter than the buffer; 1e300 written out would need 301 digits.
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is excepted because it lies below 1e-4 and would otherwise come out as "0e+00" instead of
  // "0.0".
  const bool exponent = magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4);
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, end);
  // Shortest fixed form writes 30 as "30", which becomes "30.0"; 0.25 already has its point, and
  // exponent texts such as "1e+16" stay bare.
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::vector<ConfigValue> configurationRows(const std::optional<zv::RawConfig>& config,
                                           const DisplayLocale& locale) {
  if (!config) return {};
  const auto& c = *config;
  const auto number = [](double value) { return decimalText(value); };
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  std::vector<ConfigValue> rows;
  rows.push_back({"Base URL:", valueOr(c.baseUrl, text)});
  // Presence decides, not content: an override set to an empty string still gets its row, with an
  // empty value.
  if (c.baseUrlOverride) rows.push_back({"Base URL Override:", *c.baseUrlOverride});
  rows.push_back({"Install Code:", valueOr(c.installCode, text)});
  rows.push_back(
      {"Login Processing Delay (seconds):", valueOr(c.loginProcessingDelaySeconds, number)});
  // This setting is an integer, and any value but 0 reads as "true", so 2 does too.
  rows.push_back(
      {"Validate Server Certificate:",
       valueOr(c.validateServerCertificate, [&](std::int64_t value) { return flag(value != 0); })});
  rows.push_back({"Platform ID:", valueOr(c.platformId, guid)});
  rows.push_back({"Current Server Certificate Thumbprint:",
                  valueOr(c.currentServerCertificateThumbprint, lowercase)});
  rows.push_back({"DKW Immediate Task Execution Polling Interval (milliseconds):",
                  valueOr(c.dkwImmediateTaskExecutionPollingIntervalMilliseconds, number)});
  rows.push_back({"JIT Admin Privileges One Time Approval Duration (seconds):",
                  valueOr(c.jitAdminPrivilegesOneTimeApprovalDurationSeconds, number)});
  rows.push_back({"Show Menu Bar Icon:", valueOr(c.showMenuBarIcon, flag)});
  rows.push_back({"Event Signature Algorithm ID:", valueOr(c.eventSignatureAlgorithmId, guid)});
  // An empty list is treated like an absent one, so no title stands without ids beside it.
  if (hasItems(c.allowedClientItemSignatureAlgorithmIds)) {
    rows.push_back({"Allowed Client Item Signature Algorithm IDs:",
                    guidLines(*c.allowedClientItemSignatureAlgorithmIds)});
  }
  if (hasItems(c.inventoryHashAlgorithmIds))
    rows.push_back({"Inventory Hash Algorithm IDs:", guidLines(*c.inventoryHashAlgorithmIds)});
  rows.push_back({"Policies Last Updated:", valueOr(c.clientItemsLastUpdated, [&](auto date) {
                    return formatDate(date, DateFormatter::Style::configuration, locale);
                  })});
  return rows;
}

}  // namespace wrenfield
