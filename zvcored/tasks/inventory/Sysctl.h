#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zv::tasks {

// Why a sysctl value could not be read.
struct SysctlError {
  enum class Code {
    posixError,     // the read failed with a known errno
    unknown,        // the read failed with an errno no one knows
    malformedUTF8,  // a string value is not UTF-8
    invalidSize,    // a typed value's size is not its type's
  };
  Code code;
  int posixCode = 0;

  // posixError for an errno the C library has a name for, unknown otherwise.
  static SysctlError fromErrno(int error);
  std::string description() const;

  friend bool operator==(const SysctlError&, const SysctlError&) = default;
};

// Stateless reader of the kernel's named values through the platform's sysctl source, by key
// path or by dotted name.
namespace Sysctl {

using KeyPath = std::vector<std::int32_t>;

// The fixed key paths of hw.memsize and hw.product.
inline constexpr std::array<std::int32_t, 2> kMemSize{6, 24};
inline constexpr std::array<std::int32_t, 2> kProduct{6, 27};

std::expected<KeyPath, SysctlError> keys(std::string_view name);
std::expected<std::vector<std::uint8_t>, SysctlError> data(std::span<const std::int32_t> keys);
// Up to the first NUL.
std::expected<std::string, SysctlError> string(std::span<const std::int32_t> keys);

// The raw value as T; invalidSize unless it is exactly T's size.
template <typename T>
requires std::is_trivially_copyable_v<T> std::expected<T, SysctlError> value(
    std::span<const std::int32_t> keys) {
  const auto bytes = data(keys);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != sizeof(T))
    return std::unexpected(SysctlError{SysctlError::Code::invalidSize});
  T result;
  std::memcpy(&result, bytes->data(), sizeof(T));
  return result;
}

// hw.packages by name; 1, logged, when it cannot be read.
std::int32_t packages();
// hw.product, the model identifier; "Mac0,0", logged, when it cannot be read.
std::string product();

}  // namespace Sysctl
}  // namespace zv::tasks
