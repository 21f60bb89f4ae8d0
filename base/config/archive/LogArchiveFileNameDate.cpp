/*
 * Builds a date and time text that can stand in a file name. ICU formats the moment by the
 * locale's own conventions, and three replacements then remove the characters that do not suit a
 * name. If ICU fails, the empty text passes through the replacements and the caller gets an empty
 * string.
 */
#include "base/config/archive/LogArchiveFileNameDate.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace zv {
namespace {

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The locale's numeric date with its standard time of day, as one text.
std::string formattedDateTime(std::chrono::system_clock::time_point moment,
                              const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return {};
  // In the skeleton, "j" stands for the locale's preferred hour cycle, so en_US gets a 12-hour
  // clock and de_DE a 24-hour one.
  const icu::UnicodeString pattern = generator->getBestPattern("yMdjms", status);
  // ICU calls do nothing once status holds a failure, so one check covers both this and the
  // pattern lookup.
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  icu::UnicodeString text;
  format.format(static_cast<UDate>(millis), text);
  std::string utf8;
  return text.toUTF8String(utf8);
}

}  // namespace

std::string formattedDateForLogArchiveFileName() {
  return formattedDateForLogArchiveFileName(std::chrono::system_clock::now(),
                                            icu::Locale::getDefault().getName());
}

std::string formattedDateForLogArchiveFileName(std::chrono::system_clock::time_point moment,
                                               const std::string& locale) {
  std::string text = formattedDateTime(moment, icu::Locale(locale.c_str()));
  // For en_US, "12/12/2026, 10:45:31 AM" becomes "12-12-2026 at 10.45.31 AM" over the three steps.
  text = replaceAll(std::move(text), ", ", " at ");
  text = replaceAll(std::move(text), "/", "-");
  return replaceAll(std::move(text), ":", ".");
}

}  // namespace zv
