#include "platform/io/Utf8Boundary.h"

namespace platform {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of bytes of the sequence that this byte starts; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::size_t lengthWithoutCutSequence(std::string_view text) {
  // A sequence is at most four bytes long, so its start lies within the last four.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (isContinuation(byte)) continue;
    const std::size_t length = sequenceLength(byte);
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The byte after the cut shows whether the cut falls inside a character.
  if (!isContinuation(static_cast<unsigned char>(text[limit]))) return text.substr(0, limit);
  return text.substr(0, lengthWithoutCutSequence(text.substr(0, limit)));
}

}  // namespace platform
