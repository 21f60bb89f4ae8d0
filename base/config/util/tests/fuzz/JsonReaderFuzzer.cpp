// libFuzzer target: any bytes as JSON from outside. Whatever the reader accepts must survive
// what the agent then does with a reply: a copy, printing it and reading the print back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/config/util/JsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read =
      zv::JsonReader::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const nlohmann::json copy = *read;
  const auto printed = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!zv::JsonReader::parse(printed)) __builtin_trap();
  return 0;
}
