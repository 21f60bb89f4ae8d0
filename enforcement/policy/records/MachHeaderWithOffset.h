#pragma once

#include <array>
#include <cstdint>

#include "base/security/macho/MachORecords.h"

namespace qel {

// One Mach-O header and where its slice begins in the file (0 for a thin file).
struct MachHeaderWithOffset {
  // The header's first 28 bytes (magic, CPU type, CPU subtype, file type, number and size of
  // load commands, flags) in host byte order.
  std::array<std::uint8_t, 28> data{};
  std::uint64_t offset = 0;

  static MachHeaderWithOffset initWithData(const zv::macho::MachHeaderFields& fields,
                                           std::uint64_t offset);
  zv::macho::MachHeaderFields fields() const {
    return zv::macho::MachHeaderFields::decode(data.data());
  }
};

}  // namespace qel
