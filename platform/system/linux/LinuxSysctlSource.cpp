/*
 * Answers sysctl-style lookups from Linux's own files. keys() turns a name into a key path, and
 * value() turns the path back into the name and picks the reader for it. The readers return raw
 * bytes: strings with a closing NUL, numbers in the machine's byte order at a fixed width.
 * Failures come back as errno values, ENOENT standing for whatever is unknown or absent. Nothing
 * is cached, so a later call sees the files as they are then.
 */
#include "platform/system/linux/LinuxSysctlSource.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include "platform/files/AtomicFile.h"

namespace platform {
namespace {

// Each of these files is a line or a few hundred bytes.
constexpr std::uintmax_t kMaxValueBytes = 64 * 1024;

// Failures are reduced to the bare number of the error code, so that callers can compare it with
// ENOENT.
std::expected<std::string, int> readSmallFile(const std::filesystem::path& file) {
  auto text = readWholeFile(file, {.maxBytes = kMaxValueBytes});
  if (!text) return std::unexpected(text.error().value());
  return std::move(*text);
}

// The result points into the caller's text and must not outlive it; text of nothing but whitespace
// gives an empty view.
std::string_view spaceTrimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The NUL counts towards the size: "Linux" becomes 6 bytes.
std::string withNul(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  return bytes;
}

// T fixes how many bytes the reader gets, so callers name it: 8 for std::uint64_t, 4 for
// std::int32_t.
template <typename T>
std::string bytesOf(T number) {
  std::string bytes(sizeof number, '\0');
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

// A cpu folder's name: "cpu" and a number.
bool isProcessorFolder(const std::string& name) {
  // The size check matters because a bare "cpu" has no non-digit after it and would pass. "cpu12"
  // is accepted, "cpufreq" is not.
  return name.size() > 3 && name.starts_with("cpu") &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

std::expected<SysctlSource::KeyPath, int> LinuxSysctlSource::keys(std::string_view name) {
  auto keys = knownKeyPath(name);
  if (!keys) return std::unexpected(ENOENT);
  return std::move(*keys);
}

std::expected<std::string, int> LinuxSysctlSource::value(std::span<const std::int32_t> keys) {
  const auto name = knownName(keys);
  if (!name) return std::unexpected(ENOENT);
  if (*name == "kern.ostype") return kernelString("ostype");
  if (*name == "kern.osrelease") return kernelString("osrelease");
  if (*name == "kern.osproductversion") return productVersion();
  if (*name == "hw.memsize") return memorySize();
  if (*name == "hw.packages") return packages();
  if (*name == "hw.product") return product();
  return std::unexpected(ENOENT);
}

// The text up to the line end the kernel adds, kept as it is otherwise (as the inventory's
// operating-system facts read it).
std::expected<std::string, int> LinuxSysctlSource::kernelString(const char* file) const {
  auto text = readSmallFile(sources_.system.kernelFolder / file);
  if (!text) return text;
  // Without a line end find() gives npos, and substr() then keeps the whole text.
  return withNul(std::string_view(*text).substr(0, text->find('\n')));
}

std::expected<std::string, int> LinuxSysctlSource::productVersion() const {
  for (const auto& candidate : sources_.system.osRelease) {
    auto text = readSmallFile(candidate);
    // Only a missing file leads on to the next candidate; one that fails to read in another way
    // ends the search with its error.
    if (!text && text.error() == ENOENT) continue;
    if (!text) return text;
    const auto entries = parseOsRelease(*text);
    const auto version = entries.find("VERSION_ID");
    // No VERSION_ID is still a success: the value is then the NUL alone.
    return withNul(version == entries.end() ? std::string_view() : version->second);
  }
  return std::unexpected(ENOENT);
}

std::expected<std::string, int> LinuxSysctlSource::memorySize() const {
  auto text = readSmallFile(sources_.memInfo);
  if (!text) return text;
  constexpr std::string_view kTotal = "MemTotal:";
  const auto at = text->find(kTotal);
  // The label has to start the text or a line, so a longer label that merely ends in it is not
  // taken.
  if (at == std::string::npos || (at > 0 && (*text)[at - 1] != '\n'))
    return std::unexpected(ENOENT);
  const auto digits = spaceTrimmed(std::string_view(*text).substr(at + kTotal.size()));
  std::uint64_t kilobytes = 0;
  // Parsing stops at the first non-digit, which leaves the unit unread: "16384 kB" gives 16384,
  // returned as 16777216 bytes.
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), kilobytes);
  if (error != std::errc() || end == digits.data()) return std::unexpected(EINVAL);
  // Checked before multiplying, since unsigned arithmetic would wrap around without an error.
  if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024)
    return std::unexpected(EOVERFLOW);
  return bytesOf<std::uint64_t>(kilobytes * 1024);
}

std::expected<std::string, int> LinuxSysctlSource::packages() const {
  std::error_code error;
  std::filesystem::directory_iterator entries(sources_.cpuFolder, error);
  if (error) return std::unexpected(error.value());
  // A set counts processors of one package once: four processors with the ids 0, 0, 1, 1 make 2
  // packages.
  std::set<std::string> packageIds;
  for (const auto& entry : entries) {
    if (!isProcessorFolder(entry.path().filename().string())) continue;
    const auto id = readSmallFile(entry.path() / "topology" / "physical_package_id");
    // A processor whose id can't be read is passed over; the call fails only when none gave an id.
    if (id) packageIds.insert(std::string(spaceTrimmed(*id)));
  }
  if (packageIds.empty()) return std::unexpected(ENOENT);
  return bytesOf<std::int32_t>(static_cast<std::int32_t>(packageIds.size()));
}

std::expected<std::string, int> LinuxSysctlSource::product() const {
  auto text = readSmallFile(sources_.dmiFolder / "product_name");
  if (!text) return text;
  const auto name = spaceTrimmed(*text);
  if (name.empty()) return std::unexpected(ENOENT);
  return withNul(name);
}

}  // namespace platform
