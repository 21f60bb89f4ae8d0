/*
 * Binds values to a prepared statement, steps it and reads the columns of the row it stands on.
 * Column values are valid to read only after a step returned true, and are copied out, so they
 * outlive the next step. Reads check the storage class first, because SQLite would otherwise
 * convert silently.
 */
#include "base/config/database/SqliteStatement.h"

namespace zv {

// The connection keeps only the message of its latest call, so this has to run before anything
// else uses the connection.
DatabaseError SqliteStatement::lastError(int resultCode) const {
  return DatabaseError::sqlite(resultCode, sqlite3_errmsg(connection_));
}

std::expected<void, DatabaseError> SqliteStatement::bind(int index, const SqliteValue& value) {
  int result = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    result = sqlite3_bind_null(statement_.get(), index);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    result = sqlite3_bind_int64(statement_.get(), index, *number);
  } else {
    const auto& text = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone before the statement
    // is stepped, as with temporaries passed to SqliteDatabase::prepare.
    result = sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
  }
  if (result != SQLITE_OK) return std::unexpected(lastError(result));
  return {};
}

std::expected<bool, DatabaseError> SqliteStatement::step() {
  const int result = sqlite3_step(statement_.get());
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return std::unexpected(lastError(result));
}

std::expected<void, DatabaseError> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void SqliteStatement::reset() {
  // This returns the last step's error once more, which step has already reported, so it is
  // ignored. Bindings survive a reset and are cleared separately.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(statement_.get()); }

std::string SqliteStatement::columnName(int column) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  return name ? name : "";
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::optional<std::int64_t> SqliteStatement::integer(int column) const {
  // Without this check the text "12" would come back as 12 and NULL as 0.
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::string> SqliteStatement::text(int column) const {
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) return std::nullopt;
  // The text is fetched before its size, the order SQLite asks for, as fetching may convert the
  // value and change its length. The size keeps zero bytes inside the text.
  const auto* bytes = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

std::optional<double> SqliteStatement::real(int column) const {
  const int type = sqlite3_column_type(statement_.get(), column);
  // An integer column holding 3 gives 3.0; text and NULL give nothing.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(statement_.get(), column);
}

std::optional<int> SqliteStatement::columnIndex(std::string_view name) const {
  // Names must match exactly, case included, and where two columns share a name the first one is
  // found.
  for (int column = 0; column < columnCount(); ++column) {
    if (columnName(column) == name) return column;
  }
  return std::nullopt;
}

}  // namespace zv
