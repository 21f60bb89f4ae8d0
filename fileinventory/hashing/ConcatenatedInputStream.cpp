/*
 * Fills one read from as many members as it takes, and asks `nextMember_` for another only when
 * the current one returns 0 bytes.
 */
#include "fileinventory/hashing/ConcatenatedInputStream.h"

#include "base/config/log/LogCategories.h"

namespace zv::fileinventory {

ConcatenatedInputStream::ConcatenatedInputStream(NextMember nextMember)
    : nextMember_(std::move(nextMember)), logger_(commonLogger(LogCategory::hashing)) {}

void ConcatenatedInputStream::advance() { current_ = nextMember_ ? nextMember_() : nullptr; }

std::expected<std::size_t, std::error_code> ConcatenatedInputStream::read(
    std::span<std::uint8_t> buffer) {
  // The first member is fetched at the first read, so constructing the stream opens nothing.
  if (!started_) {
    started_ = true;
    advance();
  }
  std::size_t total = 0;
  while (current_ && total < buffer.size()) {
    const auto count = current_->read(buffer.subspan(total));
    if (!count) {
      logger_.info("Error reading stream: {}", count.error().message());
      current_.reset();
      // With no member and no source left, later reads return 0 too: the stream stays ended.
      nextMember_ = nullptr;
      return 0;
    }
    if (*count == 0)
      advance();
    else
      total += *count;
  }
  return total;
}

}  // namespace zv::fileinventory
