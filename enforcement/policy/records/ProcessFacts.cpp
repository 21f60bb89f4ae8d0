#include "enforcement/policy/records/ProcessFacts.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel {
namespace {

constexpr std::size_t kShortNameLength = 15;

std::optional<std::string> readEntry(pid_t pid, std::string_view entry) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / entry, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcessFacts::Stat> ProcessFacts::parseStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  Stat stat;
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  std::istringstream rest{std::string(text.substr(close + 1))};
  std::string field;
  // After the name: the state (field 3), the parent (4), ... the start time (22).
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
    if (index == 4 && !parseNumber(field, stat.ppid)) return std::nullopt;
    if (index == 22 && !parseNumber(field, stat.startTime)) return std::nullopt;
  }
  return stat;
}

std::optional<ProcessFacts::Ids> ProcessFacts::parseStatusIds(std::string_view text) {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, real, effective;
    fields >> key >> real >> effective;
    uid_t value = 0;
    if ((key == "Uid:" || key == "Gid:") && parseNumber(effective, value)) {
      if (key == "Uid:") uid = value;
      if (key == "Gid:") gid = static_cast<gid_t>(value);
    }
  }
  if (!uid || !gid) return std::nullopt;
  return Ids{*uid, *gid};
}

std::string ProcessFacts::fullName(const std::string& shortName, std::string_view executablePath) {
  if (shortName.size() != kShortNameLength) return shortName;
  std::string file = std::filesystem::path(executablePath).filename().string();
  if (file.size() > shortName.size() && file.compare(0, shortName.size(), shortName) == 0)
    return file;
  return shortName;
}

std::optional<ProcessFacts> ProcessFacts::read(pid_t pid) {
  const auto statText = readEntry(pid, "stat");
  const auto statusText = readEntry(pid, "status");
  if (!statText || !statusText) return std::nullopt;
  const auto stat = parseStat(*statText);
  const auto ids = parseStatusIds(*statusText);
  if (!stat || !ids) return std::nullopt;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink(
      std::filesystem::path("/proc") / std::to_string(pid) / "exe", error);
  ProcessFacts facts{stat->ppid, ids->uid, ids->gid,
                     fullName(stat->name, error ? std::string() : executable.string()),
                     stat->startTime};
  // The facts belong to one process only when its start time did not change meanwhile.
  if (startTimeOf(pid) != facts.startTime) return std::nullopt;
  return facts;
}

std::optional<unsigned long long> ProcessFacts::startTimeOf(pid_t pid) {
  const auto text = readEntry(pid, "stat");
  if (!text) return std::nullopt;
  const auto stat = parseStat(*text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

}  // namespace qel
