#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/config/database/DatabaseError.h"

namespace zv {

// A value bound to a statement's parameter: NULL, an integer or UTF-8 text.
using SqliteValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One prepared statement of a connection, finalized when the value goes. Values only ever
// reach SQL through its parameters.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}

  // Parameters are numbered from 1.
  std::expected<void, DatabaseError> bind(int index, const SqliteValue& value);
  // True while a row is available, false once the statement is done.
  std::expected<bool, DatabaseError> step();
  // Runs the statement to its end, ignoring any rows.
  std::expected<void, DatabaseError> run();
  // Makes the statement ready to run again, with every parameter unbound.
  void reset();

  // Columns of the current row, numbered from 0.
  int columnCount() const;
  std::string columnName(int column) const;
  bool isNull(int column) const;
  // The value when the column holds exactly that storage class; NULL gives nothing as well.
  std::optional<std::int64_t> integer(int column) const;
  std::optional<std::string> text(int column) const;
  // A floating-point or integer column as a number.
  std::optional<double> real(int column) const;
  // The index of a column of the current statement by name, or nothing.
  std::optional<int> columnIndex(std::string_view name) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  DatabaseError lastError(int resultCode) const;

  sqlite3* connection_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace zv
