/*
 * Reads and fills the fixed-size text fields of a decision record, staying within their bounds.
 */
#include "enforcement/policy/records/DecisionMessage.h"

#include <algorithm>
#include <cstring>

namespace qel {

std::string_view DecisionMessage::field(const char* bytes, std::size_t size) {
  const auto* end = static_cast<const char*>(std::memchr(bytes, '\0', size));
  return std::string_view(bytes, end ? static_cast<std::size_t>(end - bytes) : size);
}

bool populateBufferFromString(std::string_view text, char* buffer, std::size_t size) {
  if (size == 0) return !text.empty();
  // The NUL needs a byte too: 1024 characters for a 1024-byte path are cut to 1023.
  const bool truncated = text.size() >= size;
  const std::size_t length = truncated ? size - 1 : text.size();
  std::memcpy(buffer, text.data(), length);
  // Clears the whole tail, so nothing of an earlier text stays behind the NUL.
  std::memset(buffer + length, 0, size - length);
  return truncated;
}

}  // namespace qel
