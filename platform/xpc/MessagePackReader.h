#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Reads one MessagePack value that fills `bytes` exactly into the JSON library's value, as the
// library's own reader would (same types, binary values and extensions as binary, later keys
// of a map winning), but taking strings and binary values whole instead of a byte at a time, and
// refusing values nested deeper than `maximumDepth` before descending further. The error says
// what was wrong and where.
std::expected<nlohmann::json, std::string> readMessagePack(std::span<const std::uint8_t> bytes,
                                                           std::size_t maximumDepth);

}  // namespace platform
