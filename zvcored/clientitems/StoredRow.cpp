/*
 * Converts single columns to typed values and turns each mismatch into an unreadable-row error
 * that names the column. The optional readers test for NULL first and the flag reader builds on
 * the integer one, so refusals are worded in one place.
 */
#include "zvcored/clientitems/StoredRow.h"

namespace zv {

DatabaseError StoredRow::refused(int column, std::string_view expected) const {
  return DatabaseError::unreadableRow("column \"" + statement_.columnName(column) + "\" is not " +
                                      std::string(expected));
}

std::expected<Uuid, DatabaseError> StoredRow::uuid(int column) const {
  const auto text = statement_.text(column);
  // Missing text and malformed text end in the same refusal.
  const auto parsed = text ? Uuid::parse(*text) : std::nullopt;
  if (!parsed) return std::unexpected(refused(column, "a GUID"));
  return *parsed;
}

std::expected<std::optional<Uuid>, DatabaseError> StoredRow::optionalUuid(int column) const {
  // NULL must be caught before uuid() is called, which would refuse it as not being a GUID.
  if (statement_.isNull(column)) return std::nullopt;
  auto value = uuid(column);
  if (!value) return std::unexpected(value.error());
  return *value;
}

std::expected<std::optional<std::string>, DatabaseError> StoredRow::optionalText(int column) const {
  if (statement_.isNull(column)) return std::nullopt;
  auto text = statement_.text(column);
  if (!text) return std::unexpected(refused(column, "text"));
  return std::move(*text);
}

std::expected<std::int64_t, DatabaseError> StoredRow::integer(int column) const {
  const auto value = statement_.integer(column);
  if (!value) return std::unexpected(refused(column, "an integer"));
  return *value;
}

std::expected<bool, DatabaseError> StoredRow::flag(int column) const {
  // Goes through integer(), so NULL is refused and not read as false.
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

}  // namespace zv
