#pragma once

#include <cstdint>

namespace zv {

// The kinds of drive a file specification filter names, as a set of bits.
struct DriveTypes {
  static constexpr std::int64_t unknown = 1;
  static constexpr std::int64_t noRootDir = 2;
  static constexpr std::int64_t removable = 4;
  static constexpr std::int64_t fixed = 8;
  static constexpr std::int64_t remote = 16;
  static constexpr std::int64_t cdrom = 32;
  static constexpr std::int64_t ramDisk = 64;

  std::int64_t rawValue = 0;

  bool isEmpty() const { return rawValue == 0; }
  bool contains(std::int64_t member) const { return (rawValue & member) == member; }
  friend bool operator==(const DriveTypes&, const DriveTypes&) = default;
};

}  // namespace zv
