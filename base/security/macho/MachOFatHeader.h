#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "base/security/MachHeader.h"
#include "base/security/macho/MachOReader.h"

namespace zv {

// The fat header of a multi-architecture file, read from offset 0 of a reader.
struct MachOFatHeader {
  struct Architecture {
    MachHeader::CPUType cpuType;
    MachHeader::CPUSubtype cpuSubtype;
    std::int32_t rawCpuType;  // with the 64-bit ABI flag, as the record holds it
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t align;
  };
  // What to do with a count larger than the file can hold.
  enum class Count {
    asDeclared,  // read every declared record; the first that the file cannot hold fails
    whatFits,    // read only the records the file holds
  };

  std::vector<Architecture> architectures;  // in file order
  bool isByteSwapped = false;
  bool is64Bit = false;

  // Fails with invalidFatHeader (the first word) when the file is no fat file. The count is
  // checked against the bytes before any record is read, so a huge count allocates nothing.
  static std::expected<MachOFatHeader, MachOError> read(MachOReader& reader,
                                                        Count count = Count::asDeclared);
};

}  // namespace zv
