/*
 * Converts a client item's summary to JSON and back and prints it as a line of text. Reading
 * checks each member in turn and returns the first error found, so an object is built only from
 * values that all passed. Dates travel as seconds since 1970 with a fraction.
 */
#include "base/server/records/ClientItemSummary.h"

#include <date/date.h>

#include <cmath>

namespace zv {
namespace {

constexpr std::string_view kItemId = "itemId";
constexpr std::string_view kLastModified = "lastModified";
constexpr std::string_view kName = "name";
constexpr std::string_view kStatus = "status";

// A NaN fails the range comparison too and is reported as a wrong type.
std::expected<ClientItemSummary::Date, JsonDecodingError> dateMember(const nlohmann::json& json) {
  const auto found = json.find(kLastModified);
  if (found == json.end())
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(kLastModified)});
  // Beyond a few thousand years either way a number is no date.
  if (!found->is_number() || !(std::abs(found->get<double>()) < 1e11))
    return std::unexpected(
        JsonDecodingError::wrongType(kLastModified, "a number of seconds since 1970"));
  // The clock's nanoseconds reach only about the years 1677 to 2262: a date past either end is
  // held at that end rather than overflowing it.
  using Date = ClientItemSummary::Date;
  const double value = found->get<double>();
  // With nanosecond ticks this is 9223372036 seconds. A value from there up to the 1e11 limit is
  // valid and becomes Date::max().
  constexpr auto kEnd = std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max());
  if (value >= static_cast<double>(kEnd.count())) return Date::max();
  if (value <= -static_cast<double>(kEnd.count())) return Date::min();
  // Whole seconds and the fraction apart, so that the clock's ticks do not round the seconds.
  const double whole = std::floor(value);
  // Rounding down keeps the fraction from 0 to 1 for dates before 1970 as well: -1.25 splits into
  // -2 and 0.75.
  return ClientItemSummary::Date(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                                 std::chrono::round<ClientItemSummary::Date::duration>(
                                     std::chrono::duration<double>(value - whole)));
}

}  // namespace

ClientItemSummary::ClientItemSummary(const Uuid& itemId, std::string name, Date lastModified,
                                     Status status)
    : itemId_(itemId), name_(std::move(name)), lastModified_(lastModified), status_(status) {}

// The ordered type writes members in the order they are set. A double near today's dates resolves
// about a quarter of a microsecond, so finer ticks do not survive a round trip.
nlohmann::ordered_json ClientItemSummary::toJson() const {
  nlohmann::ordered_json json;
  json[kItemId] = itemId_.uuidString();
  json[kLastModified] = std::chrono::duration<double>(lastModified_.time_since_epoch()).count();
  json[kName] = name_;
  json[kStatus] = static_cast<int>(status_);
  return json;
}

std::expected<ClientItemSummary, JsonDecodingError> ClientItemSummary::fromJson(
    const nlohmann::json& json) {
  auto itemId = JsonFields::uuid(json, kItemId);
  if (!itemId) return std::unexpected(itemId.error());
  auto lastModified = dateMember(json);
  if (!lastModified) return std::unexpected(lastModified.error());
  auto name = JsonFields::string(json, kName);
  if (!name) return std::unexpected(name.error());
  auto status = JsonFields::integer(json, kStatus);
  if (!status) return std::unexpected(status.error());
  // The cast below would take any integer, so the range is checked while the value is still a
  // number.
  if (*status < static_cast<int>(Status::UpToDate) || *status > static_cast<int>(Status::Summary))
    return std::unexpected(JsonDecodingError::wrongType(kStatus, "a status from 0 to 6"));
  return ClientItemSummary(*itemId, std::move(*name), *lastModified, static_cast<Status>(*status));
}

std::string ClientItemSummary::description() const {
  // Floor, unlike a plain cast, puts half a second before 1970 at 23:59:59 and not at midnight.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(lastModified_);
  return itemId_.uuidString() + "\t" + date::format("%Y-%m-%d %H:%M:%S +0000", seconds) + "\t" +
         name_;
}

}  // namespace zv
