// libFuzzer target: any bytes as a property list (job files, Info.plist files, the rights
// database, settings the agent reads from disk), in either form. Whatever the reader accepts is
// written in both forms, as the agent writes back what it read, and the binary form must read
// again. A crash, a sanitizer report or a trap is a reader fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read =
      platform::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  (void)platform::serializePropertyList(*read, platform::PlistFormat::Xml);
  const auto binary = platform::serializePropertyList(*read, platform::PlistFormat::Binary);
  if (!platform::parsePropertyList(binary)) __builtin_trap();
  return 0;
}
