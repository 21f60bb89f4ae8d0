/*
 * Case-blind suffix and prefix tests on C strings, built on POSIX strcasecmp and strncasecmp.
 */
#include "enforcement/policy/helpers/StringMatching.h"

#include <strings.h>

#include <cstring>

namespace qel {

bool ends_with(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  const size_t textLength = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  // Keeps the offset below from going negative: "pkg" against ".pkg" would start one byte before
  // the text.
  if (suffixLength > textLength) return false;
  return ::strcasecmp(text + textLength - suffixLength, suffix) == 0;
}

bool source_targets(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  return ::strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace qel
