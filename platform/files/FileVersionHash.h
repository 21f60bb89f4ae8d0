#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace platform {

// One hash of the numbers that tell versions of a file apart (device, inode, times, …), for
// the caches keyed by file version.
inline std::size_t fileVersionHash(std::initializer_list<std::uint64_t> numbers) {
  std::size_t hash = 0;
  for (const auto value : numbers)
    hash ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  return hash;
}

}  // namespace platform
