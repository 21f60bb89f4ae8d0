/*
 * Gathers what /proc says of a process into one set of facts. read() takes the stat and status
 * entries and the exe link in turn, leaves their text to the parsers, completes a cut name through
 * fullName, and reads the start time again before answering. The parsers and fullName work on text
 * alone and need no live process.
 */
#include "enforcement/policy/records/ProcessFacts.h"

#include <filesystem>

#include "platform/process/ProcStat.h"

namespace qel {
namespace {

constexpr std::size_t kShortNameLength = 15;

std::optional<std::string> readEntry(pid_t pid, std::string_view entry) {
  return platform::readProcEntry(pid, entry);
}

}  // namespace

std::optional<ProcessFacts::Stat> ProcessFacts::parseStat(std::string_view text) {
  auto stat = platform::parseProcStat(text);
  if (!stat) return std::nullopt;
  return Stat{std::move(stat->name), stat->ppid, stat->startTime};
}

std::optional<ProcessFacts::Ids> ProcessFacts::parseStatusIds(std::string_view text) {
  const auto status = platform::parseProcStatus(text);
  if (!status) return std::nullopt;
  return Ids{status->effectiveUid, status->effectiveGid};
}

std::string ProcessFacts::fullName(const std::string& shortName, std::string_view executablePath) {
  // Only a name of exactly 15 bytes can have been cut; a shorter one is complete.
  if (shortName.size() != kShortNameLength) return shortName;
  std::string file = std::filesystem::path(executablePath).filename().string();
  // "gnome-terminal-" with the executable /usr/libexec/gnome-terminal-server becomes
  // "gnome-terminal-server"; a 15-byte name whose executable is python3 stays as it is.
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
  // An unreadable link, as for a kernel thread, is no failure: fullName gets an empty path and
  // keeps the short name.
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
