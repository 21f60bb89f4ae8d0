#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteStatement.h"
#include "base/config/util/Uuid.h"

namespace zv {

// Reads the columns of one row of the client item database into record fields, by position,
// refusing what a record cannot hold: a GUID text that is not the 36-character form (either
// case), text in an integer column, NULL where the field is required.
class StoredRow {
 public:
  explicit StoredRow(const SqliteStatement& statement) : statement_(statement) {}

  std::expected<Uuid, DatabaseError> uuid(int column) const;
  std::expected<std::optional<Uuid>, DatabaseError> optionalUuid(int column) const;
  std::expected<std::optional<std::string>, DatabaseError> optionalText(int column) const;
  std::expected<std::int64_t, DatabaseError> integer(int column) const;
  // Any non-zero integer is true.
  std::expected<bool, DatabaseError> flag(int column) const;

 private:
  DatabaseError refused(int column, std::string_view expected) const;

  const SqliteStatement& statement_;
};

}  // namespace zv
