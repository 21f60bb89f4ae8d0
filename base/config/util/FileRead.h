#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zv {

// Reads exactly `count` bytes from the descriptor's current position. When fewer remain, or
// reading fails, the position is put back where it was and nothing is returned (a failure is
// logged at debug level), so a caller can tell a short file from a full value.
std::optional<std::vector<std::uint8_t>> readExactly(int fd, std::size_t count);

}  // namespace zv
