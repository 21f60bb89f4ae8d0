#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace qel {

// One row of the client item database's ClientItem table, as the enforcement family reads it.
struct ClientItemRow {
  std::string guid;
  std::optional<std::string> clientGuid;
  std::optional<std::string> subTypeGuid;
  std::optional<std::string> xml;
  std::optional<std::int64_t> lastModified;
};

// The stored just-in-time admin request.
struct JitAdminRequestRow {
  std::optional<std::string> policyId;
  std::optional<std::string> actionId;
};

// The queries of the enforcement family on the client item database, which the core daemon
// writes and this family only reads. Every id reaches SQL as a bound value; a list of ids goes
// in as one JSON array that json_each unpacks, so no id can change what a query does.
class ClientItemRows {
 public:
  // Rows whose upper-cased Guid is one of the ids, which the caller upper-cases; rows come in
  // the database's order.
  static std::expected<std::int64_t, zv::DatabaseError> countWithUpperGuids(
      zv::SqliteDatabase& database, const std::vector<std::string>& ids);
  static std::expected<std::vector<ClientItemRow>, zv::DatabaseError> withUpperGuids(
      zv::SqliteDatabase& database, const std::vector<std::string>& ids);

  // Rows whose Guid equals the id without regard to case.
  static std::expected<std::vector<ClientItemRow>, zv::DatabaseError> withGuid(
      zv::SqliteDatabase& database, std::string_view id);
  static std::expected<std::vector<ClientItemRow>, zv::DatabaseError> withClientGuid(
      zv::SqliteDatabase& database, std::string_view clientGuid);
  static std::expected<std::vector<ClientItemRow>, zv::DatabaseError> withClientAndSubTypeGuid(
      zv::SqliteDatabase& database, std::string_view clientGuid, std::string_view subTypeGuid);
  // Every row, with only Guid and LastModified read.
  static std::expected<std::vector<ClientItemRow>, zv::DatabaseError> guidsAndLastModified(
      zv::SqliteDatabase& database);

  // The first row of ClientItemJitAdminRequest, if any.
  static std::expected<std::optional<JitAdminRequestRow>, zv::DatabaseError> firstJitAdminRequest(
      zv::SqliteDatabase& database);
};

}  // namespace qel
