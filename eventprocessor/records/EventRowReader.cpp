/*
 * Looks up columns by name and converts their values for the record types. Integers and text are
 * the two basic reads; booleans build on the first, GUIDs and dates on the second. A missing
 * column and a NULL are silently absent, while a value that is there but does not convert is also
 * logged.
 */
#include "eventprocessor/records/EventRowReader.h"

namespace zv::eventprocessor {

// id_ is declared after the other members, so row_ is already set when the Id column is looked up
// for it.
EventRowReader::EventRowReader(const SqliteStatement& row, std::string_view table,
                               const platform::Logger& logger)
    : row_(row), table_(table), logger_(logger), id_(optionalInteger("Id").value_or(0)) {}

std::optional<int> EventRowReader::index(std::string_view column) const {
  return row_.columnIndex(column);
}

void EventRowReader::leftOut(std::string_view column) const {
  logger_.error("{} row {}: the value of {} cannot be read and is left out.", table_, id_, column);
}

std::optional<std::int64_t> EventRowReader::optionalInteger(std::string_view column) const {
  const auto at = index(column);
  if (!at || row_.isNull(*at)) return std::nullopt;
  auto value = row_.integer(*at);
  if (!value) leftOut(column);
  return value;
}

std::int64_t EventRowReader::integer(std::string_view column) const {
  return optionalInteger(column).value_or(0);
}

// Tries the value as text first and as an integer second, so a stored 42 reads as "42"; only when
// both fail is it logged.
std::optional<std::string> EventRowReader::optionalText(std::string_view column) const {
  const auto at = index(column);
  if (!at || row_.isNull(*at)) return std::nullopt;
  if (auto value = row_.text(*at)) return value;
  // A number in a text column reads as its digits, as SQLite would give it as text.
  if (const auto number = row_.integer(*at)) return std::to_string(*number);
  leftOut(column);
  return std::nullopt;
}

std::string EventRowReader::text(std::string_view column) const {
  return optionalText(column).value_or(std::string());
}

bool EventRowReader::boolean(std::string_view column) const {
  return optionalInteger(column).value_or(0) != 0;
}

std::optional<Uuid> EventRowReader::uuid(std::string_view column) const {
  const auto text = optionalText(column);
  if (!text) return std::nullopt;
  // A NULL has already returned above, so a failure here means text that is no GUID, such as
  // "not-a-guid".
  auto value = Uuid::fromGuidString(*text);
  if (!value) leftOut(column);
  return value;
}

std::optional<MillisecondTime> EventRowReader::date(std::string_view column) const {
  const auto text = optionalText(column);
  if (!text) return std::nullopt;
  auto value = parseInternetDateTime(*text);
  if (!value) leftOut(column);
  return value;
}

}  // namespace zv::eventprocessor
