/*
 * Reads a file's quarantine mark and completes it from the owner's events database. The attribute
 * text of an open file is parsed into a property dictionary, and the event identifier found there
 * selects the database row whose values are then laid over that dictionary. Sizes are capped
 * before memory is set aside, and input that is too large or malformed gives no result rather than
 * a partial one. Nothing is kept between calls.
 */
#include "enforcement/policy/records/QuarantineProperties.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "base/config/database/SqliteDatabase.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/files/RegularFile.h"

namespace qel::quarantine {
namespace {

// 32 MiB (33,554,432 bytes) for the database, which is read into memory whole; the next cap allows
// 64 KiB (65,536 bytes) for an attribute.
constexpr std::uintmax_t kMaxDatabaseBytes = 32 << 20;
constexpr std::size_t kMaxAttributeBytes = 64 << 10;
// Seconds between 1970 and 2001, the epoch of the database's time stamps.
constexpr std::int64_t kSecondsTo2001 = 978307200;

// Reads exactly the size fstat reported. A file that shrinks meanwhile hits end of file early and
// gives nothing; bytes appended later are ignored. pread leaves the descriptor's own offset where
// it was.
std::optional<std::string> readCapped(int fd, std::uintmax_t cap) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > cap)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The database's time stamp (seconds since 2001, a REAL the user's own file holds) as a date;
// none for a value that is not finite or lies beyond the dates a clock can hold, which would
// not convert.
std::optional<platform::PlistValue::Date> timeStampSince2001(std::optional<double> seconds) {
  // About 285 years either side of 1970: within what the system clock's count can hold.
  constexpr double kLimit = 9e9;
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  const double since1970 = *seconds + static_cast<double>(kSecondsTo2001);
  // Converting a double outside the integer range is undefined, so the check comes before the
  // cast. A stamp of 700000000.5 becomes 1678307200.5 and passes; -1e10 becomes -9021692800 and is
  // refused.
  if (since1970 <= -kLimit || since1970 >= kLimit) return std::nullopt;
  return platform::PlistValue::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(since1970)));
}

}  // namespace

std::optional<std::string> attribute(int fd, std::string_view name) {
  const std::string key(name);
  // The call with size 0 only asks for the length. An empty value is treated like a missing one.
  const ssize_t size = ::fgetxattr(fd, key.c_str(), nullptr, 0);
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxAttributeBytes) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  // The value may change between the two calls: if it grew, this call fails and gives nothing; if
  // it shrank, the resize below drops the unused tail.
  const ssize_t got = ::fgetxattr(fd, key.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

std::optional<platform::PlistValue::Dictionary> parseAttribute(std::string_view text,
                                                               bool ownedByCurrentUser) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in{std::string(text)};
  while (std::getline(in, field, ';')) fields.push_back(field);
  // Flags and time are required, agent and event identifier are not. A trailing ";" adds no empty
  // field, so "0083;5f5e1000;Browser;" splits into three and gets no identifier.
  if (fields.size() < 2) return std::nullopt;
  unsigned flags = 0, time = 0;
  // Accepts a field only if all of it is hexadecimal and fits an unsigned int: "5f5e1000" gives
  // 1600000000, while an empty field or "5fzz" fails. The flags are checked this way but not
  // stored.
  const auto parseHex = [](const std::string& value, unsigned& out) {
    const auto result = std::from_chars(value.data(), value.data() + value.size(), out, 16);
    return result.ec == std::errc() && result.ptr == value.data() + value.size() && !value.empty();
  };
  if (!parseHex(fields[0], flags) || !parseHex(fields[1], time)) return std::nullopt;
  platform::PlistValue::Dictionary properties;
  properties["LSQuarantineTimeStamp"] =
      platform::PlistValue::Date(std::chrono::seconds(static_cast<std::int64_t>(time)));
  if (fields.size() > 2 && !fields[2].empty()) properties["LSQuarantineAgentName"] = fields[2];
  if (fields.size() > 3 && !fields[3].empty())
    properties["LSQuarantineEventIdentifier"] = fields[3];
  if (ownedByCurrentUser) properties["LSQuarantineIsOwnedByCurrentUser"] = true;
  return properties;
}

// Takes the dictionary by value and returns the completed copy. On failure the caller gets nothing
// back, not the properties it passed in.
std::optional<platform::PlistValue::Dictionary> completeFromEvents(
    const std::filesystem::path& home, const std::string& eventIdentifier,
    platform::PlistValue::Dictionary properties) {
  auto fd = platform::openRegularFileBelow(home, std::string(kEventsDatabase));
  if (!fd) return std::nullopt;
  auto bytes = readCapped(fd->get(), kMaxDatabaseBytes);
  if (!bytes) return std::nullopt;
  // The database is opened from the bytes just read, so SQLite works on this capped copy and not
  // on the file by its path.
  auto database = zv::SqliteDatabase::openImage(*bytes);
  if (!database) return std::nullopt;
  auto statement = (*database)->prepare(
      "SELECT * FROM LSQuarantineEvent WHERE LSQuarantineEventIdentifier=?", {eventIdentifier});
  if (!statement) return std::nullopt;
  auto row = statement->step();
  // An error while stepping and an identifier without a row end the same way.
  if (!row || !*row) return std::nullopt;
  const auto text = [&](std::string_view column) -> std::optional<std::string> {
    const auto index = statement->columnIndex(column);
    return index ? statement->text(*index) : std::nullopt;
  };
  if (auto agent = text("LSQuarantineAgentBundleIdentifier"))
    properties["LSQuarantineAgentBundleIdentifier"] = *agent;
  // The URL columns end in "String" but the properties do not, so the names must be mapped here
  // and in the next step.
  if (auto data = text("LSQuarantineDataURLString")) properties["LSQuarantineDataURL"] = *data;
  if (auto origin = text("LSQuarantineOriginURLString"))
    properties["LSQuarantineOriginURL"] = *origin;
  if (const auto index = statement->columnIndex("LSQuarantineTimeStamp")) {
    // Replaces the time taken from the attribute only when the row's stamp converts; otherwise the
    // attribute's time stands.
    if (const auto date = timeStampSince2001(statement->real(*index)))
      properties["LSQuarantineTimeStamp"] = *date;
  }
  return properties;
}

}  // namespace qel::quarantine
