#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zv {

// Why a JSON text could not be read.
struct JsonReadError {
  std::string description;
};

// Reads JSON that comes from outside the process (server replies, files other programs write).
// The reading itself keeps no call stack per level, but copying, printing and comparing a
// value recurse once per level of nesting, so a deep document read whole would take down the
// first code that touches it; a document nested deeper than the limit is refused instead.
class JsonReader {
 public:
  // Far deeper than any record the agent reads.
  static constexpr std::size_t kDefaultMaximumDepth = 128;

  static std::expected<nlohmann::json, JsonReadError> parse(
      std::string_view text, std::size_t maximumDepth = kDefaultMaximumDepth);
};

}  // namespace zv
