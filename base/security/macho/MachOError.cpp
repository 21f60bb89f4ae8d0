/*
 * Renders an error as text, choosing by its code which of the other fields to print. Only the
 * fields that a case uses need to be meaningful for that code.
 */
#include "base/security/macho/MachOError.h"

#include <fmt/format.h>

#include <cstring>

namespace zv {

std::string MachOError::description() const {
  switch (code) {
    case Code::fileError:
      // `error` must hold an errno value, since strerror looks the text up by it.
      return fmt::format("The file could not be read: {}", std::strerror(error));
    case Code::tooFewBytesForRequest:
      return fmt::format("Cannot satisfy read of {} bytes at offset {}", count, offset);
    case Code::tooFewBytesForType:
      return fmt::format("Cannot satisfy read of type {} at offset {}", name, offset);
    case Code::invalidFatHeader:
      return fmt::format("Invalid fat header magic: {:x}", magic);
    case Code::invalidSlice:
      return fmt::format("Invalid Mach-O magic: {:x}", magic);
    case Code::invalidLoadCommand:
      return fmt::format("Invalid load command of {} bytes at offset {}", count, offset);
    case Code::offsetOutOfRange:
      return fmt::format("Offset beyond the file's range after {}", offset);
    case Code::invalidBlob:
      return fmt::format("Invalid code signature blob magic: {:x}", magic);
    case Code::tooLarge:
      return fmt::format("The {} of {} bytes at offset {} is larger than allowed", name, count,
                         offset);
  }
  // Reached only by a value outside the listed codes. Leaving out a default lets compilers warn
  // when a new code has no case.
  return {};
}

}  // namespace zv
