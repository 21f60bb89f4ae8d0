/*
 * Converts UTF-8 to ICU's UTF-16 string and back around the case mapping, using the root locale so
 * that the process's language settings cannot change the result.
 */
#include "base/config/util/UnicodeCase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zv {

std::string uppercased(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string result;
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(result);
  return result;
}

}  // namespace zv
