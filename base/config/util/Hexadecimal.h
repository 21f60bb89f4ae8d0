#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Every byte as two upper-case hexadecimal digits, no separators; empty for no bytes.
std::string hexadecimalString(std::span<const std::uint8_t> bytes);

// Reads hexadecimal text leniently: scanning from the left, each run of one or two hexadecimal
// digits (either case) becomes one byte and every other character is skipped, so "0x1F" gives
// 00 1F and "abc" gives AB 0C. Nothing when no byte results.
std::optional<std::vector<std::uint8_t>> hexadecimalBytes(std::string_view text);

}  // namespace zv
