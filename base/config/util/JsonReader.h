#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Why a JSON text could not be read. `description` is the parser's own text, which quotes the
// input near the fault; `kind` and `offset` say the same without quoting it, for texts that
// may hold what the reader must not repeat (files of other users).
struct JsonReadError {
  std::string description;
  std::string kind;
  std::size_t offset = 0;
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

  // The members to keep of a large document: each path names members from the top level
  // down, "*" standing for any member name and "[]" for any element of an array. A value on a
  // path is kept whole; the containers along a path are kept with only what a path selects;
  // everything else is checked for syntax and dropped as it is read, so neither its size nor
  // its depth costs memory. The limit counts the levels kept.
  using Selection = std::vector<std::vector<std::string>>;
  static std::expected<nlohmann::json, JsonReadError> parseSelected(
      std::string_view text, const Selection& keep,
      std::size_t maximumDepth = kDefaultMaximumDepth);
};

}  // namespace zv
