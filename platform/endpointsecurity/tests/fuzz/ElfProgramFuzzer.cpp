// Feeds arbitrary bytes to the ELF reader as a launched file would reach it: what the file is to
// a launch (the loader it names, whether it is one). Built apart by scripts/fuzz.sh.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const platform::es::ReadAt readAt = [&file](std::uint64_t offset,
                                              std::size_t length) -> std::optional<std::string> {
    if (offset > file.size()) return std::string();
    return file.substr(static_cast<std::size_t>(offset), length);
  };
  (void)platform::es::programKind(readAt);
  (void)platform::es::programInterpreter(readAt);
  return 0;
}
