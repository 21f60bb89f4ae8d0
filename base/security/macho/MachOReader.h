#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/security/macho/MachOError.h"
#include "base/security/macho/MachORecords.h"

namespace zv {

using MachOBytes = std::vector<std::uint8_t>;

// Reads Mach-O records and bytes from one source (a file, bytes in memory, one image inside a
// file). Positions are unsigned; an absent offset means the current position, and every read
// leaves the position just after what it read. One task at a time: the position is shared.
//
// Sizes and offsets taken from a file are untrusted: a read never allocates more than the
// source still holds, whatever count it is asked for.
class MachOReader {
 public:
  virtual ~MachOReader() = default;

  // Up to `count` bytes. A count below 1 gives empty bytes without moving or reading. With
  // `requireFull`, fewer bytes fail with tooFewBytesForRequest; without it a short result comes
  // back as it is.
  virtual std::expected<MachOBytes, MachOError> readBytes(std::optional<std::uint64_t> offset,
                                                          std::int64_t count, bool requireFull) = 0;
  virtual std::expected<void, MachOError> seek(std::uint64_t offset) = 0;
  virtual std::expected<std::uint64_t, MachOError> offset() = 0;
  // The bytes the source holds now, counted from its own position 0.
  virtual std::expected<std::uint64_t, MachOError> size() = 0;

  // One record; too few bytes fail with tooFewBytesForType naming the record.
  template <typename Record>
  std::expected<Record, MachOError> read(std::optional<std::uint64_t> offset = std::nullopt) {
    std::array<std::uint8_t, Record::kSize> bytes;
    if (auto done = readExactly(offset, bytes, Record::kName); !done)
      return std::unexpected(done.error());
    return Record::decode(bytes.data());
  }
  // One record, byte-swapped on request.
  template <macho::ByteSwappable Record>
  std::expected<Record, MachOError> read(std::optional<std::uint64_t> offset, bool byteSwapped) {
    auto record = read<Record>(offset);
    if (record && byteSwapped) return record->byteSwapped();
    return record;
  }

  // Fills `out` whole or fails with tooFewBytesForType(name, the offset it read at).
  virtual std::expected<void, MachOError> readExactly(std::optional<std::uint64_t> offset,
                                                      std::span<std::uint8_t> out,
                                                      std::string_view name) = 0;
};

}  // namespace zv
