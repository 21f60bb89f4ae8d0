/*
 * Packs the decoded fields of a Mach-O header into its 28-byte form, together with the slice's
 * offset.
 */
#include "enforcement/policy/records/MachHeaderWithOffset.h"

namespace qel {

MachHeaderWithOffset MachHeaderWithOffset::initWithData(const zv::macho::MachHeaderFields& fields,
                                                        std::uint64_t offset) {
  MachHeaderWithOffset header;
  header.offset = offset;
  const std::uint32_t words[7] = {fields.magic,
                                  static_cast<std::uint32_t>(fields.cputype),
                                  static_cast<std::uint32_t>(fields.cpusubtype),
                                  fields.filetype,
                                  fields.ncmds,
                                  fields.sizeofcmds,
                                  fields.flags};
  // Seven words of four bytes fill the array exactly, lowest byte first: a file type of 2 is
  // words[3], so data[12] to data[15] become 2, 0, 0, 0.
  for (std::size_t i = 0; i < 7; ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      header.data[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return header;
}

}  // namespace qel
