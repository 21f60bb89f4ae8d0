/*
 * Serves reads from a span in memory, through one position that both read methods move. An
 * explicit offset replaces the position before the bounds check, and a successful read advances it
 * by the bytes delivered.
 */
#include "base/security/macho/DataReader.h"

#include <algorithm>
#include <string>

namespace zv {

std::expected<void, MachOError> DataReader::readExactly(std::optional<std::uint64_t> offset,
                                                        std::span<std::uint8_t> out,
                                                        std::string_view name) {
  if (offset) dataOffset_ = *offset;
  if (left() < out.size())
    return std::unexpected(MachOError::tooFewBytesForType(std::string(name), dataOffset_));
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(dataOffset_), out.size(), out.begin());
  dataOffset_ += out.size();
  return {};
}

std::expected<MachOBytes, MachOError> DataReader::readBytes(std::optional<std::uint64_t> offset,
                                                            std::int64_t count, bool requireFull) {
  // A count of zero or less returns before the offset is applied, so the position stays where it
  // was.
  if (count < 1) return MachOBytes{};
  if (offset) dataOffset_ = *offset;
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), left());
  if (requireFull && wanted < static_cast<std::uint64_t>(count))
    return std::unexpected(MachOError::tooFewBytesForRequest(count, dataOffset_));
  // The position may lie past the end after a seek; clamping keeps the iterator valid, and
  // `wanted` is 0 then.
  const auto first = data_.begin() + static_cast<std::ptrdiff_t>(
                                         dataOffset_ < data_.size() ? dataOffset_ : data_.size());
  MachOBytes bytes(first, first + static_cast<std::ptrdiff_t>(wanted));
  dataOffset_ += wanted;
  return bytes;
}

}  // namespace zv
