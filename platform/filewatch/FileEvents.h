#pragma once

#include <cstdint>

namespace platform {

// The events of a watched file, as bits of one flags word in the values a vnode event source
// gives them.
namespace FileEvents {
inline constexpr std::uint32_t deleted = 0x1;
inline constexpr std::uint32_t written = 0x2;
inline constexpr std::uint32_t extended = 0x4;
inline constexpr std::uint32_t attributes = 0x8;
inline constexpr std::uint32_t renamed = 0x20;
// Every event a watch reports.
inline constexpr std::uint32_t all = deleted | written | extended | attributes | renamed;
}  // namespace FileEvents

}  // namespace platform
