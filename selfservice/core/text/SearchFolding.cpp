/*
 * Folds texts with ICU so that a search can compare them as plain bytes. The query is folded once
 * by foldedForSearch, and containsFolded then folds each text and looks for the query in it; an
 * unfolded query such as "PM" would miss the folded "pm".
 */
#include "selfservice/core/text/SearchFolding.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "base/config/util/Utf8.h"

namespace wrenfield {

namespace {

const icu::Normalizer2* folding() {
  UErrorCode status = U_ZERO_ERROR;
  // Fetched once for the process; if that fails the pointer stays null and foldInto falls back.
  static const icu::Normalizer2* const instance = icu::Normalizer2::getNFKCCasefoldInstance(status);
  return instance;
}

// Appends the folded form of well-formed UTF-8 to `out`.
void foldInto(std::string_view text, std::string& out) {
  const auto* normalizer = folding();
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer) {
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
  }
  // Without folding the text goes in as it is, so the search still works but letter case counts.
  if (!normalizer || U_FAILURE(status)) out.append(text);
}

void fold(std::string_view text, std::string& out) {
  out.clear();
  if (zv::isWellFormedUtf8(text))
    foldInto(text, out);
  else
    foldInto(zv::wellFormedUtf8(text), out);
}

}  // namespace

std::string foldedForSearch(std::string_view text) {
  std::string folded;
  fold(text, folded);
  return folded;
}

bool containsFolded(std::string_view text, std::string_view foldedQuery) {
  if (foldedQuery.empty()) return true;
  // One buffer per thread: a table's search folds thousands of texts in a row.
  thread_local std::string folded;
  fold(text, folded);
  return folded.find(foldedQuery) != std::string::npos;
}

}  // namespace wrenfield
