/*
 * Reads kernel values in layers: data() fetches the raw bytes for a key path, string() and the
 * value() template interpret them, and packages() and product() add a default on top. Errors from
 * the platform source arrive as errno numbers and become a SysctlError through fromErrno. The two
 * functions with defaults log and substitute instead of passing the error on.
 */
#include "zvcored/tasks/inventory/Sysctl.h"

#include <algorithm>
#include <cstring>

#include "base/config/names/Constants.h"
#include "base/security/TextEncoding.h"
#include "platform/log/Logger.h"
#include "platform/system/SysctlSource.h"

namespace zv::tasks {
namespace {

const platform::Logger& sysctlLogger() {
  static const platform::Logger logger(std::string(Constants::ZVCore::bundleID), "sysctl");
  return logger;
}

}  // namespace

SysctlError SysctlError::fromErrno(int error) {
  // strerrorname_np returns null for a number it has no name for. ENOENT (2) becomes posixError
  // with 2, while -1 becomes unknown and still keeps -1 in posixCode.
  if (error > 0 && ::strerrorname_np(error) != nullptr) return {Code::posixError, error};
  return {Code::unknown, error};
}

std::string SysctlError::description() const {
  switch (code) {
    case Code::posixError:
      return "The sysctl call failed: " + std::string(std::strerror(posixCode)) + " (POSIX error " +
             std::to_string(posixCode) + ").";
    case Code::unknown:
      return "The sysctl call failed with an unknown error.";
    case Code::malformedUTF8:
      return "The sysctl value is not UTF-8 text.";
    case Code::invalidSize:
      return "The sysctl value does not have the size of its type.";
  }
  // Reached only if code holds a value outside the enumerators. Leaving out a default case lets
  // the compiler warn when a new enumerator is not handled.
  return {};
}

namespace Sysctl {

std::expected<KeyPath, SysctlError> keys(std::string_view name) {
  auto keys = platform::sysctlSource().keys(name);
  if (!keys) return std::unexpected(SysctlError::fromErrno(keys.error()));
  return std::move(*keys);
}

std::expected<std::vector<std::uint8_t>, SysctlError> data(std::span<const std::int32_t> keys) {
  const auto value = platform::sysctlSource().value(keys);
  if (!value) return std::unexpected(SysctlError::fromErrno(value.error()));
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

std::expected<std::string, SysctlError> string(std::span<const std::int32_t> keys) {
  auto bytes = data(keys);
  if (!bytes) return std::unexpected(bytes.error());
  // Cutting before decoding keeps bytes after the NUL from making the text malformed. Without a
  // NUL the whole value is decoded.
  const auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
  auto text = decodeText(std::span<const std::uint8_t>(bytes->data(), end - bytes->begin()),
                         TextEncoding::Utf8);
  if (!text) return std::unexpected(SysctlError{SysctlError::Code::malformedUTF8});
  return std::move(*text);
}

std::int32_t packages() {
  // A failed name lookup and a failed read, including a value that is not four bytes long, end in
  // the same log line and default.
  if (const auto path = keys("hw.packages"))
    if (const auto count = value<std::int32_t>(*path)) return *count;
  sysctlLogger().error("Call to sysctl(\"hw.packages\") unexpectedly failed");
  return 1;
}

std::string product() {
  if (auto text = string(kProduct)) return std::move(*text);
  sysctlLogger().error("Call to sysctl(\"hw.product\") unexpectedly failed");
  return "Mac0,0";
}

}  // namespace Sysctl
}  // namespace zv::tasks
