/*
 * Reads the process table from a folder laid out like "/proc". The listing takes each numerically
 * named folder, parses its "stat" file and sorts the results by pid; the search by name and the
 * running check both work on such a fresh listing. Looking up the name of one pid skips the
 * listing and reads that process's "comm" file directly.
 */
#include "enforcement/policy/helpers/ProcessList.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qel {
namespace {

// The command name field of the process table is 16 bytes plus its terminator.
constexpr size_t kCommandNameWidth = 17;

// The whole text must be a positive number in range: "12a", "0", "-5" and an overflowing value all
// give nothing.
std::optional<pid_t> parsePid(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Reads at most 4096 bytes and trims to what arrived, since files under "/proc" do not report a
// usable size beforehand.
std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

std::optional<ProcessListEntry> parseProcessStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      open == 0)
    return std::nullopt;
  // For "12 (sh) S 1 ..." the pid is "12", the text before the space that must precede the
  // bracket. The check for open == 0 above keeps open - 1 from wrapping round.
  auto pid = parsePid(text.substr(0, open - 1));
  if (!pid || text[open - 1] != ' ') return std::nullopt;
  // After the name: " <state> <ppid> ...".
  auto rest = text.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const auto end = rest.find(' ');
  // Requiring a space after the parent pid rejects a line cut inside the number, which would
  // otherwise yield a shorter, wrong pid.
  if (end == std::string_view::npos) return std::nullopt;
  // Not read with parsePid, because 0 is a valid parent.
  pid_t parent = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, parent);
  if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
  return ProcessListEntry{*pid, parent, std::string(text.substr(open + 1, close - open - 1))};
}

std::expected<std::vector<ProcessListEntry>, int> GetBSDProcessList(
    const std::filesystem::path& procFolder) {
  std::error_code error;
  std::filesystem::directory_iterator folder(procFolder, error);
  if (error) return std::unexpected(error.value() != 0 ? error.value() : EIO);
  std::vector<ProcessListEntry> entries;
  for (const auto& entry : folder) {
    const auto name = entry.path().filename().string();
    // Skips entries that are not processes, such as "self".
    if (!parsePid(name)) continue;
    const auto stat = readSmallFile(entry.path() / "stat");
    if (!stat) continue;
    if (auto parsed = parseProcessStat(*stat)) entries.push_back(std::move(*parsed));
  }
  // Directory order is unspecified; sorting makes the search by name return the lowest matching
  // pid.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return entries;
}

pid_t processIdForProcessName(std::string_view name, const std::filesystem::path& procFolder) {
  const auto list = GetBSDProcessList(procFolder);
  if (!list) return -1;
  // The C comparison needs a terminator, which a string_view need not have.
  const std::string wanted(name);
  for (const auto& entry : *list)
    if (::strncasecmp(entry.name.c_str(), wanted.c_str(), kCommandNameWidth) == 0) return entry.pid;
  return -1;
}

// An unreadable table also answers false.
bool processRunning(pid_t pid, const std::filesystem::path& procFolder) {
  const auto list = GetBSDProcessList(procFolder);
  return list && std::any_of(list->begin(), list->end(),
                             [pid](const auto& entry) { return entry.pid == pid; });
}

std::string processName(pid_t pid, const std::filesystem::path& procFolder) {
  if (pid <= 0) return "";
  auto comm = readSmallFile(procFolder / std::to_string(pid) / "comm");
  if (!comm) return "";
  // The kernel ends the name with one newline.
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

}  // namespace qel
