#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace platform {

// The hash of an unordered container of std::string keys that looks them up by a view of the
// text, without making a string of it: with std::equal_to<> as the key equality, find() takes a
// std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace platform
