/*
 * Translates a few sysctl names to numeric key paths and back from one fixed table, and hands out
 * the process's shared source. The source is created under a mutex on first use; replacing it
 * releases the old one, so references taken before must be fetched again.
 */
#include "platform/system/SysctlSource.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "platform/system/linux/LinuxSysctlSource.h"

namespace platform {
namespace {

// The top levels and the fixed numbers the original platform gives these names.
constexpr std::int32_t kKern = 1;
constexpr std::int32_t kHardware = 6;

// Both lookups return the first match, so names and key paths must each stay unique.
const std::array<std::pair<std::string_view, std::array<std::int32_t, 2>>, 6> kKnownNames{{
    {"kern.ostype", {kKern, 1}},
    {"kern.osrelease", {kKern, 2}},
    {"kern.osproductversion", {kKern, 138}},
    {"hw.memsize", {kHardware, 24}},
    {"hw.product", {kHardware, 27}},
    {"hw.packages", {kHardware, 125}},
}};

std::mutex sourceMutex;
std::shared_ptr<SysctlSource>& currentSource() {
  static std::shared_ptr<SysctlSource> source;
  return source;
}

}  // namespace

std::optional<SysctlSource::KeyPath> SysctlSource::knownKeyPath(std::string_view name) {
  for (const auto& [known, keys] : kKnownNames)
    if (known == name) return KeyPath(keys.begin(), keys.end());
  return std::nullopt;
}

// Needs the full path: {6, 24} gives hw.memsize, while {6} alone gives nothing.
std::optional<std::string_view> SysctlSource::knownName(std::span<const std::int32_t> keys) {
  for (const auto& [known, path] : kKnownNames)
    if (std::ranges::equal(path, keys)) return known;
  return std::nullopt;
}

SysctlSource& sysctlSource() {
  std::lock_guard lock(sourceMutex);
  if (!currentSource()) currentSource() = std::make_shared<LinuxSysctlSource>();
  return *currentSource();
}

void setSysctlSourceForTesting(std::shared_ptr<SysctlSource> source) {
  std::lock_guard lock(sourceMutex);
  currentSource() = std::move(source);
}

}  // namespace platform
