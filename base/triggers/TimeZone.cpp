/*
 * Converts between instants and wall-clock times, for zones of the database or a fixed offset. A
 * null zone_ marks the fixed offset; for a database zone offset_ stays 0, so equality depends on
 * the zone alone. Failed lookups surface as an empty result in named and as UTC in current.
 */
#include "base/triggers/TimeZone.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "base/config/log/LogCategories.h"

// The zone database is the system's (/usr/share/zoneinfo); nothing is ever downloaded.
static_assert(USE_OS_TZDB == 1 && HAS_REMOTE_API == 0 && AUTO_DOWNLOAD == 0);

namespace zv {

namespace {

const platform::Logger& timeZoneLogger() {
  static const platform::Logger log = commonLogger(LogCategory::common);
  return log;
}

std::optional<TimeZone> fromEnvironment() {
  const char* variable = std::getenv("TZ");
  if (variable == nullptr) return std::nullopt;
  std::string_view name(variable);
  // TZ may carry a leading colon, so ":Europe/Berlin" is looked up as "Europe/Berlin".
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  // A value the database does not know gives none, which sends current on to the system's zone.
  return TimeZone::named(name);
}

}  // namespace

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
  try {
    // The library's database owns the zone; this type only keeps a pointer to it.
    return TimeZone(date::locate_zone(identifier), std::chrono::seconds(0));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

TimeZone TimeZone::fixedOffset(std::chrono::seconds offsetFromUtc) {
  return TimeZone(nullptr, offsetFromUtc);
}

TimeZone TimeZone::current() {
  if (auto zone = fromEnvironment()) return *zone;
  try {
    return TimeZone(date::current_zone(), std::chrono::seconds(0));
  } catch (const std::exception& error) {
    timeZoneLogger().error("Could not determine the system time zone ({}); using UTC",
                           error.what());
    return fixedOffset(std::chrono::seconds(0));
  }
}

std::string TimeZone::identifier() const {
  if (zone_ != nullptr) return std::string(zone_->name());
  const auto total = offset_.count();
  if (total == 0) return "GMT";
  // The sign is taken off first so that division and remainder stay positive: -5400 gives 1 hour
  // and 30 minutes, "GMT-0130".
  const auto magnitude = total < 0 ? -total : total;
  auto text =
      fmt::format("GMT{}{:02}{:02}", total < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format("{:02}", magnitude % 60);
  return text;
}

std::chrono::seconds TimeZone::offsetAt(Instant instant) const {
  if (zone_ == nullptr) return offset_;
  // Floor, not truncation, puts an instant before 1970 with a fraction into the right second.
  return zone_->get_info(std::chrono::floor<std::chrono::seconds>(instant)).offset;
}

Instant TimeZone::instantOf(LocalTime wallClock) const {
  // In a gap from +1 to +2 hours, 02:30 less the earlier offset is 01:30 UTC, which then reads as
  // 03:30.
  const auto offset =
      zone_ == nullptr
          ? offset_
          : zone_->get_info(std::chrono::floor<std::chrono::seconds>(wallClock)).first.offset;
  // For a skipped or repeated wall-clock time, `first` is the period before the change: its
  // offset moves a skipped time forward by the gap and picks the earlier of two instants.
  return Instant(wallClock.time_since_epoch() - offset);
}

LocalTime TimeZone::wallClockOf(Instant instant) const {
  return LocalTime(instant.time_since_epoch() + offsetAt(instant));
}

std::optional<Instant> TimeZone::nextChangeAfter(Instant instant) const {
  if (zone_ == nullptr) return std::nullopt;
  const auto end = zone_->get_info(std::chrono::floor<std::chrono::seconds>(instant)).end;
  // An end in the largest year means that the last period has no further change.
  if (end >= date::sys_days(date::year::max() / 1 / 1)) return std::nullopt;
  return Instant(end);
}

}  // namespace zv
