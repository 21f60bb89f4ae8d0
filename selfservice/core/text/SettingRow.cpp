/*
 * Builds label and value pairs for display. Each factory formats a present value in its own way
 * and puts kEmptyValue in place of an absent one, so a row holds finished text and needs no locale
 * later. Integers and dates depend on the locale given.
 */
#include "selfservice/core/text/SettingRow.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include "selfservice/core/text/DateFormats.h"

namespace wrenfield {

std::string groupedInteger(std::int64_t value, const DisplayLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const auto formatted =
      icu::number::NumberFormatter::withLocale(icu::Locale(locale.locale.c_str()))
          .formatInt(value, status);
  std::string text;
  if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(text);
  // The status is read again because toString can fail after formatInt succeeded. The fallback is
  // plain digits: 1234 gives "1234" and not an empty value.
  return U_SUCCESS(status) ? text : std::to_string(value);
}

SettingRow SettingRow::text(std::string label, const std::optional<std::string>& value) {
  return {std::move(label), value ? *value : std::string(kEmptyValue)};
}

SettingRow SettingRow::identifier(std::string label, const std::optional<zv::Uuid>& value) {
  return {std::move(label), value ? value->uuidString() : std::string(kEmptyValue)};
}

SettingRow SettingRow::integer(std::string label, std::optional<std::int64_t> value,
                               const DisplayLocale& locale) {
  return {std::move(label), value ? groupedInteger(*value, locale) : std::string(kEmptyValue)};
}

SettingRow SettingRow::date(std::string label,
                            std::optional<std::chrono::system_clock::time_point> value,
                            const DisplayLocale& locale) {
  return {std::move(label), value ? formatDate(*value, DateFormatter::Style::application, locale)
                                  : std::string(kEmptyValue)};
}

}  // namespace wrenfield
