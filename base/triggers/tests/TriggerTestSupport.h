/*
 * Gives the trigger tests short ways to write zones, wall-clock times, instants, boundaries and
 * trigger XML, and to print instants as text. Most helpers build on one another: text becomes a
 * wall-clock time, then an instant in a zone, then the fields of a boundary. Bad input is reported
 * as a test failure at the point where it is read.
 */
#pragma once

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/triggers/Calendar.h"
#include "base/triggers/FixedScheduleEnvironment.h"
#include "base/triggers/TimeZone.h"
#include "base/xml/XmlDocument.h"

namespace trigger_test {

inline zv::TimeZone zone(std::string_view name) {
  auto found = zv::TimeZone::named(name);
  EXPECT_TRUE(found) << name;
  // A misspelt zone fails the test but goes on with offset zero, so the caller still gets a usable
  // value.
  return found.value_or(zv::TimeZone::fixedOffset(std::chrono::seconds(0)));
}

// "2024-03-10 02:30:00" as a wall-clock time.
inline zv::LocalTime wall(std::string_view text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The view need not end in a null character, so it is copied into a string for sscanf.
  const int read = std::sscanf(std::string(text).c_str(), "%d-%u-%u %u:%u:%u", &year, &month, &day,
                               &hour, &minute, &second);
  EXPECT_EQ(read, 6) << text;
  return zv::LocalTime(date::local_days(date::year(year) / month / day)) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

inline zv::Instant at(std::string_view text, const zv::TimeZone& in) {
  return in.instantOf(wall(text));
}

// Takes the wall-clock count since 1970 as the instant itself, which is the same as an offset of
// zero.
inline zv::Instant utc(std::string_view text) { return zv::Instant(wall(text).time_since_epoch()); }

// A boundary as trigger XML yields it: zone and year to second.
inline zv::DateComponents boundary(std::string_view text, const zv::TimeZone& in) {
  // The fields come back from an instant, so a time skipped by a clock change is already moved:
  // 02:30 in New York on 2024-03-10 becomes 03:30.
  auto components = zv::Calendar(in).components(at(text, in));
  components.nanosecond.reset();
  components.weekday.reset();
  return components;
}

// An instant as wall-clock text in a zone, "none" for no instant: readable assertions.
inline std::string show(std::optional<zv::Instant> instant, const zv::TimeZone& in) {
  if (!instant) return "none";
  // Fractions are rounded down, also before 1970, so comparisons of this text do not notice
  // differences below a second.
  const auto local = std::chrono::floor<std::chrono::seconds>(in.wallClockOf(*instant));
  return date::format("%F %T", date::local_seconds(local.time_since_epoch()));
}

// Stores the numbers unchecked and leaves zone, weekday and the other fields unset, so a test can
// ask for day 32.
inline zv::DateComponents fields(std::int64_t year, std::int64_t month, std::int64_t day,
                                 std::int64_t hour, std::int64_t minute, std::int64_t second) {
  zv::DateComponents components;
  components.year = year;
  components.month = month;
  components.day = day;
  components.hour = hour;
  components.minute = minute;
  components.second = second;
  return components;
}

// One "Trigger" element of the given kind around `children`, parsed.
inline zv::XmlDocument triggerDocument(std::string_view type, std::string_view children) {
  const auto text = std::string(
                        "<Trigger xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "i:type=\"") +
                    std::string(type) + "\">" + std::string(children) + "</Trigger>";
  auto document = zv::XmlDocument::parse(text);
  // The streamed message is evaluated only on failure, so error() is not called on a document that
  // parsed.
  EXPECT_TRUE(document) << document.error().description();
  return std::move(*document);
}

}  // namespace trigger_test
