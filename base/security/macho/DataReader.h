#pragma once

#include "base/security/macho/MachOReader.h"

namespace zv {

// A reader over bytes in memory that the caller keeps alive for as long as the reader is used.
// A failed read leaves the position at the offset it was asked to read at.
class DataReader : public MachOReader {
 public:
  explicit DataReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::expected<MachOBytes, MachOError> readBytes(std::optional<std::uint64_t> offset,
                                                  std::int64_t count, bool requireFull) override;
  std::expected<void, MachOError> seek(std::uint64_t offset) override {
    dataOffset_ = offset;
    return {};
  }
  std::expected<std::uint64_t, MachOError> offset() override { return dataOffset_; }
  std::expected<std::uint64_t, MachOError> size() override { return data_.size(); }

  std::expected<void, MachOError> readExactly(std::optional<std::uint64_t> offset,
                                              std::span<std::uint8_t> out,
                                              std::string_view name) override;

 private:
  // The bytes left from the position, none when it lies past the end.
  std::uint64_t left() const { return dataOffset_ < data_.size() ? data_.size() - dataOffset_ : 0; }

  std::span<const std::uint8_t> data_;
  std::uint64_t dataOffset_ = 0;
};

}  // namespace zv
