#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Asked before values are made: whether `count` more may be. A one-byte value becomes a JSON
// value of a hundred bytes and more, so a reader of outside bytes counts them against what it
// may hold.
using MessagePackAllowance = std::function<bool(std::size_t count)>;

// The error of a value whose values the allowance refused.
inline constexpr std::string_view kMessagePackValuesRefused =
    "its values would take more memory than may be held";

// Reads one MessagePack value that fills `bytes` exactly into the JSON library's value, as the
// library's own reader would (same types, binary values and extensions as binary, later keys
// of a map winning), but taking strings and binary values whole instead of a byte at a time,
// refusing values nested deeper than `maximumDepth` before descending further, and asking the
// allowance (when given) before making values, a map's or list's all at once before any. The
// error says what was wrong and where.
std::expected<nlohmann::json, std::string> readMessagePack(
    std::span<const std::uint8_t> bytes, std::size_t maximumDepth,
    const MessagePackAllowance& allowance = {});

}  // namespace platform
