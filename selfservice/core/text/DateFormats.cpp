/*
 * Writes time points as text through ICU, in a given locale and time zone. A DateFormatter picks
 * its ICU format once from the style and then reuses it for each date; formatDate builds one for a
 * single use. If ICU cannot make the format, the formatter stays usable and gives empty texts.
 * Names for log archives take another path, through the shared base function, and use only the
 * locale.
 */
#include "selfservice/core/text/DateFormats.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "base/config/archive/LogArchiveFileNameDate.h"

namespace wrenfield {

struct DateFormatter::Impl {
  std::unique_ptr<icu::DateFormat> format;
};

namespace {

std::unique_ptr<icu::DateFormat> makeFormat(DateFormatter::Style style, const icu::Locale& locale) {
  switch (style) {
    case DateFormatter::Style::application:
      return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
          icu::DateFormat::kMedium, icu::DateFormat::kMedium, locale));
    case DateFormatter::Style::configuration:
      return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
          icu::DateFormat::kMedium, icu::DateFormat::kLong, locale));
    case DateFormatter::Style::table: {
      // Abbreviated month, day and year with hours, minutes and seconds in the locale's clock.
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::DateTimePatternGenerator> generator(
          icu::DateTimePatternGenerator::createInstance(locale, status));
      if (U_FAILURE(status)) return nullptr;
      // The "j" asks for the hour in the locale's preferred clock: twelve hours with AM/PM for
      // en_US, twenty-four for de_DE. One check after the next line covers both steps, since ICU
      // calls do nothing once the status holds a failure.
      const icu::UnicodeString pattern = generator->getBestPattern("yMMMdjms", status);
      auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
      if (U_FAILURE(status)) return nullptr;
      return format;
    }
  }
  return nullptr;
}

}  // namespace

DateFormatter::DateFormatter(Style style, const DisplayLocale& locale)
    : impl_(std::make_unique<Impl>()) {
  impl_->format = makeFormat(style, icu::Locale(locale.locale.c_str()));
  // An empty zone name leaves ICU's default zone in place. The format takes ownership of the zone
  // it adopts, so nothing here deletes it.
  if (impl_->format && !locale.timeZone.empty()) {
    impl_->format->adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(locale.timeZone)));
  }
}

DateFormatter::~DateFormatter() = default;
// A moved-from formatter has no Impl, so format() must not be called on it until it is assigned
// again.
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

std::string DateFormatter::format(Time time) const {
  if (!impl_->format) return {};
  // UDate counts milliseconds since 1970; finer parts are cut off, so 1.9996 s becomes 1999.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  icu::UnicodeString text;
  impl_->format->format(static_cast<UDate>(millis), text);
  std::string utf8;
  return text.toUTF8String(utf8);
}

std::string formatDate(DateFormatter::Time time, DateFormatter::Style style,
                       const DisplayLocale& locale) {
  return DateFormatter(style, locale).format(time);
}

std::string logArchiveNameDate(DateFormatter::Time time, const DisplayLocale& locale) {
  return zv::formattedDateForLogArchiveFileName(time, locale.locale);
}

}  // namespace wrenfield
