/*
 * Cuts the text of a process's /proc entries into numbers, names and mappings. Small helpers take
 * one line or field off a view of the caller's text, and a strict number parser decides whether a
 * field is acceptable. A number that cannot be read as a whole gives nothing or an error instead
 * of zero, so a caller can tell an unreadable entry from a real value. The parsers share only
 * constants and can be called in any order.
 */
#include "platform/codesign/linux/ProcText.h"

#include <elf.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

namespace platform::proc_text {
namespace {

constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD", "LD_LIBRARY_PATH",
                                                              "LD_AUDIT"};
constexpr std::string_view kDeletedMark = " (deleted)";

// The whole text must be the number: "12" passes, while "", "12kB", " 12" and a value too large
// for the type fail. After a partial match value may already have changed, so the result must be
// tested before value is used.
template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits off the text up to the next space, and the spaces after it.
std::string_view nextField(std::string_view& text) {
  const auto end = text.find(' ');
  const auto field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  // find_first_not_of gives npos when nothing is left, and removing more than the view holds is
  // undefined, hence the min. The same guard recurs in the parsers below.
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  return field;
}

// Header lines start with a lowercase hexadecimal address, the count lines under them with a
// capital letter, as in "Anonymous:".
bool isMappingHeader(std::string_view line) {
  return !line.empty() &&
         ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'));
}

// The order matters: memory files and shared anonymous memory also have a path that starts with
// '/', and would pass for ordinary files if the general test came first. The deleted mark must
// already be split off the path.
ExecutableMapping::Source sourceOf(const ExecutableMapping& mapping) {
  using Source = ExecutableMapping::Source;
  const auto& path = mapping.path;
  if (path == "[vdso]" || path == "[vsyscall]") return Source::kernel;
  if (path.starts_with("/memfd:")) return Source::memoryFile;
  // Shared anonymous memory and System V segments show as deleted files of the kernel's own.
  if (mapping.deleted && (path == "/dev/zero" || path.starts_with("/SYSV")))
    return Source::memoryFile;
  if (mapping.inode != 0 && path.starts_with('/')) return Source::file;
  // Also takes in "[heap]", "[stack]" and regions without a name.
  return Source::anonymous;
}

// The region a header line describes, or nothing when it cannot run code.
std::expected<std::optional<ExecutableMapping>, std::string> parseHeader(std::string_view line) {
  const auto malformed = [&] {
    return std::unexpected(fmt::format("unreadable mapping line \"{}\"", line));
  };
  std::string_view rest = line;
  ExecutableMapping mapping;
  mapping.range = nextField(rest);
  const auto permissions = nextField(rest);
  nextField(rest);  // offset
  const auto device = nextField(rest);
  const auto inode = nextField(rest);
  const auto dash = mapping.range.find('-');
  const auto colon = device.find(':');
  unsigned long long start = 0;
  unsigned long long end = 0;
  // Every field is checked before the permissions are looked at, so a malformed line fails the
  // parse even when its region could not run code. start and end serve only this check; the range
  // is kept as text.
  if (dash == std::string::npos ||
      !parseNumber(std::string_view(mapping.range).substr(0, dash), start, 16) ||
      !parseNumber(std::string_view(mapping.range).substr(dash + 1), end, 16) ||
      permissions.size() != 4 || colon == std::string_view::npos ||
      !parseNumber(device.substr(0, colon), mapping.deviceMajor, 16) ||
      !parseNumber(device.substr(colon + 1), mapping.deviceMinor, 16) ||
      !parseNumber(inode, mapping.inode))
    return malformed();
  if (permissions[2] != 'x') return std::nullopt;
  // nextField has already taken the blanks before the path, so what remains is the path whole,
  // with any spaces inside it.
  mapping.path = std::string(rest);
  if (mapping.path.ends_with(kDeletedMark)) {
    mapping.deleted = true;
    mapping.path.resize(mapping.path.size() - kDeletedMark.size());
  }
  mapping.source = sourceOf(mapping);
  return mapping;
}

// "Anonymous:  12 kB" gives 12 under "Anonymous".
std::optional<std::uint64_t> kibValue(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
    return std::nullopt;
  std::string_view rest = line.substr(key.size() + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t value = 0;
  if (!parseNumber(nextField(rest), value)) return std::nullopt;
  return value;
}

// The value of the status line with the key ("TracerPid:"), its blanks taken off.
std::optional<std::string_view> statusValue(std::string_view status, std::string_view key) {
  for (std::size_t start = 0; start < status.size();) {
    auto end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatFacts> parseStat(std::string_view text) {
  const auto open = text.find('(');
  // The last parenthesis ends the name, because the name may hold some itself: "42 (a) b) S" gives
  // "a) b". Nothing after the name contains one.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  StatFacts facts;
  facts.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  // After the name come the state (field 3) and the fields up to the start time (field 22).
  for (int index = 3; index <= 22 && !rest.empty(); ++index) {
    const auto field = nextField(rest);
    if (index == 22 && !parseNumber(field, facts.startTime)) return std::nullopt;
  }
  // Text that ends before field 22 leaves the start time at 0, which is refused here just like a
  // literal 0.
  if (facts.startTime == 0) return std::nullopt;
  return facts;
}

// 0 means that nobody traces the process; nothing means that the line is missing or unreadable.
// The caller must keep the two apart.
std::optional<pid_t> parseTracerPid(std::string_view status) {
  const auto value = statusValue(status, "TracerPid:");
  pid_t tracer = 0;
  if (!value || !parseNumber(*value, tracer)) return std::nullopt;
  return tracer;
}

// Exactly four numbers are accepted. With three, the fourth round parses empty text and fails;
// with five, the value is not empty at the end.
std::optional<GroupIds> parseGroupIds(std::string_view status) {
  auto value = statusValue(status, "Gid:");
  if (!value) return std::nullopt;
  gid_t ids[4] = {};
  for (auto& id : ids) {
    const auto end = value->find_first_of(" \t");
    if (!parseNumber(value->substr(0, end), id)) return std::nullopt;
    value->remove_prefix(end == std::string_view::npos ? value->size() : end);
    value->remove_prefix(std::min(value->find_first_not_of(" \t"), value->size()));
  }
  if (!value->empty()) return std::nullopt;
  return GroupIds{ids[0], ids[1], ids[2], ids[3]};
}

// "NSpid:\t4021\t7" gives 2. The numbers are parsed only to make sure that each field is one.
std::optional<std::size_t> parsePidNamespaceDepth(std::string_view status) {
  auto value = statusValue(status, "NSpid:");
  if (!value) return std::nullopt;
  std::size_t depth = 0;
  while (!value->empty()) {
    const auto end = std::min(value->find_first_of(" \t"), value->size());
    pid_t pid = 0;
    if (!parseNumber(value->substr(0, end), pid)) return std::nullopt;
    ++depth;
    value->remove_prefix(end);
    value->remove_prefix(std::min(value->find_first_not_of(" \t"), value->size()));
  }
  if (depth == 0) return std::nullopt;
  return depth;
}

std::vector<std::string> parseLoaderVariables(std::string_view environment) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start < environment.size();) {
    auto end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const auto entry = environment.substr(start, end - start);
    start = end + 1;
    for (const auto name : kLoaderVariables) {
      // An empty value counts as set: "LD_PRELOAD=" is found, "LD_PRELOADX=1" is not. A variable
      // that appears twice is reported twice.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
        found.emplace_back(name);
    }
  }
  return found;
}

std::expected<std::vector<ExecutableMapping>, std::string> parseExecutableMappings(
    std::string_view smaps) {
  std::vector<ExecutableMapping> mappings;
  // Without it the "Anonymous" line of a data region would overwrite the count of the executable
  // region before it.
  bool current = false;  // the last header was an executable region
  for (std::size_t start = 0; start < smaps.size();) {
    auto end = smaps.find('\n', start);
    if (end == std::string_view::npos) end = smaps.size();
    const std::string_view line = smaps.substr(start, end - start);
    start = end + 1;
    if (isMappingHeader(line)) {
      auto mapping = parseHeader(line);
      if (!mapping) return std::unexpected(mapping.error());
      current = mapping->has_value();
      if (current) mappings.push_back(std::move(**mapping));
    } else if (current) {
      if (auto value = kibValue(line, "Anonymous")) mappings.back().anonymousKiB = value;
    }
  }
  return mappings;
}

std::optional<bool> parseSecureExecution(std::string_view auxv) {
  constexpr std::size_t kEntry = 2 * sizeof(unsigned long);
  if (auxv.size() % kEntry != 0) return std::nullopt;
  for (std::size_t offset = 0; offset < auxv.size(); offset += kEntry) {
    unsigned long type = 0;
    unsigned long value = 0;
    // Copied because the view's bytes need not be aligned for an unsigned long.
    std::memcpy(&type, auxv.data() + offset, sizeof type);
    std::memcpy(&value, auxv.data() + offset + sizeof type, sizeof value);
    if (type == AT_NULL) break;
    if (type == AT_SECURE) return value != 0;
  }
  // A vector without an AT_SECURE entry, an empty one included, is unknown rather than not secure.
  return std::nullopt;
}

}  // namespace platform::proc_text
