#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kernel's named values as the original platform's sysctl interface gives them: a dotted
// name stands for a numeric key path, and a key path for the value's bytes (strings end in a
// NUL, numbers are in the machine's byte order). A read fails with an errno value; a name or
// key path that stands for nothing fails with ENOENT.
class SysctlSource {
 public:
  using KeyPath = std::vector<std::int32_t>;

  virtual ~SysctlSource() = default;

  virtual std::expected<KeyPath, int> keys(std::string_view name) = 0;
  virtual std::expected<std::string, int> value(std::span<const std::int32_t> keys) = 0;

  // The names this layer knows and their fixed key paths: kern.ostype, kern.osrelease,
  // kern.osproductversion, hw.memsize, hw.packages, hw.product.
  static std::optional<KeyPath> knownKeyPath(std::string_view name);
  static std::optional<std::string_view> knownName(std::span<const std::int32_t> keys);
};

// The backend in use: the Linux one unless a test installed another.
SysctlSource& sysctlSource();
void setSysctlSourceForTesting(std::shared_ptr<SysctlSource> source);

}  // namespace platform
