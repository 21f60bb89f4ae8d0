/*
 * Fetches the text of /proc entries and turns it into typed facts. The parsers work on text alone
 * and open nothing, so they can be fed whatever string readProcEntry or a caller supplies. They
 * share two helpers: nextField eats a view from the front, and parseNumber takes a field only when
 * the whole of it is a number. A required field that is missing or malformed makes a parser return
 * nothing.
 */
#include "platform/process/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/io/UniqueFd.h"

namespace platform {
namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: from_chars stops at the first character that does not fit, so "12x"
  // gives no error but leaves the pointer short of the end. An empty field fails, as does a minus
  // sign for an unsigned type.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The next field separated by blanks, or empty at the end.
std::string_view nextField(std::string_view& rest) {
  const auto start = rest.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t\n");
  const auto field = rest.substr(0, end);
  // The blank that ended the field stays at the front of rest; the next call skips it.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  // For "7 (a) b) S 1", open is 2 and close is 7, so the name is "a) b".
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  auto rest = text.substr(close + 1);
  // After the name: the state (field 3), the parent (4), ... the start time (22).
  for (int index = 3; index <= 22; ++index) {
    const auto field = nextField(rest);
    if (field.empty()) return std::nullopt;
    if (index == 3) {
      if (field.size() != 1) return std::nullopt;
      stat.state = field[0];
    }
    if (index == 4 && !parseNumber(field, stat.ppid)) return std::nullopt;
    if (index == 7) {
      // Printed as a signed number.
      long long tty = 0;
      if (!parseNumber(field, tty)) return std::nullopt;
      // The conversion wraps, so a negative print gives back the same 32 bits: -1 becomes
      // 4294967295.
      stat.ttyNr = static_cast<unsigned int>(tty);
    }
    if (index == 14 && !parseNumber(field, stat.userTime)) return std::nullopt;
    if (index == 15 && !parseNumber(field, stat.systemTime)) return std::nullopt;
    if (index == 20 && !parseNumber(field, stat.threads)) return std::nullopt;
    if (index == 22 && !parseNumber(field, stat.startTime)) return std::nullopt;
  }
  return stat;
}

std::optional<unsigned long long> parseProcStatmResident(std::string_view text) {
  const auto size = nextField(text);
  const auto resident = nextField(text);
  unsigned long long pages = 0;
  // The size must be present but is not checked to be a number; a missing second field fails in
  // parseNumber.
  if (size.empty() || !parseNumber(resident, pages)) return std::nullopt;
  return pages;
}

std::optional<ProcStatus> parseProcStatus(std::string_view text) {
  ProcStatus status;
  bool haveUid = false;
  bool haveGid = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Cut off before the line is looked at, so each round makes progress even on an empty line,
    // and the last line may lack its newline.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto key = nextField(line);
    if (key == "Uid:" || key == "Gid:") {
      unsigned real = 0;
      unsigned effective = 0;
      // The left side of || runs first, so the first number is the real id and the second the
      // effective one; later numbers on the line are ignored.
      if (!parseNumber(nextField(line), real) || !parseNumber(nextField(line), effective))
        return std::nullopt;
      if (key == "Uid:") {
        status.realUid = real;
        status.effectiveUid = effective;
        haveUid = true;
      } else {
        status.realGid = real;
        status.effectiveGid = effective;
        haveGid = true;
      }
    } else if (key == "NoNewPrivs:") {
      // Unlike the two id lines this one is not required: without it the flag stays false.
      status.noNewPrivileges = nextField(line) == "1";
    }
  }
  if (!haveUid || !haveGid) return std::nullopt;
  return status;
}

std::optional<std::string> readProcEntry(pid_t pid, std::string_view entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/";
  path.append(entry);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  // A read may give less than the buffer holds before the end is reached, so only a count of 0
  // ends the loop. An error midway drops what was gathered.
  for (;;) {
    const auto count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace platform
