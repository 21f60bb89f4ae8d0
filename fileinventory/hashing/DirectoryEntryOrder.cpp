/*
 * Orders names by ICU's comparison of their UTF-16 text and, where that finds no difference, by
 * their bytes. The sort converts each name once into a key and moves the names back afterwards;
 * the test of a single pair builds its keys on the spot and uses the same comparison, so the two
 * agree.
 */
#include "fileinventory/hashing/DirectoryEntryOrder.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace zv::fileinventory {
namespace {

struct SortKey {
  std::u16string text;
  std::string name;
};

std::u16string utf16(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string text(static_cast<std::size_t>(length), u'\0');
  // The first call only measures and leaves a buffer overflow status behind. ICU functions return
  // at once on a failed status, so it is reset before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), length, &length, name.data(), static_cast<int32_t>(name.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) text.clear();
  return text;
}

int compareText(const std::u16string& a, const std::u16string& b, uint32_t options) {
  UErrorCode status = U_ZERO_ERROR;
  const int result = unorm_compare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                   static_cast<int32_t>(b.size()), options, &status);
  // A failed comparison counts as a tie, which leaves the decision to the next step and at last to
  // the bytes.
  return U_FAILURE(status) ? 0 : result;
}

bool precedes(const SortKey& a, const SortKey& b) {
  if (const int folded = compareText(a.text, b.text, U_COMPARE_IGNORE_CASE); folded != 0)
    return folded < 0;
  if (const int exact = compareText(a.text, b.text, 0); exact != 0) return exact < 0;
  return a.name < b.name;
}

}  // namespace

void sortDirectoryEntryNames(std::vector<std::string>& names) {
  std::vector<SortKey> keys;
  keys.reserve(names.size());
  // Braced initializers run from left to right, so the text is made before the name is moved away.
  for (auto& name : names) keys.push_back({utf16(name), std::move(name)});
  std::sort(keys.begin(), keys.end(), precedes);
  for (std::size_t i = 0; i < keys.size(); ++i) names[i] = std::move(keys[i].name);
}

bool directoryEntryPrecedes(const std::string& a, const std::string& b) {
  return precedes({utf16(a), a}, {utf16(b), b});
}

}  // namespace zv::fileinventory
