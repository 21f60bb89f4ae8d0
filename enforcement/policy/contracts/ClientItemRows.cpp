/*
 * Runs fixed SELECT statements on the client item database and copies the results into plain
 * structs. The row queries pass their SQL and bound values to rows(), which reads columns by
 * position, so every statement given to it must yield the same five columns in the same order. A
 * failed prepare or step ends a query with the database's error, and rows already read are
 * dropped, so a caller gets a full result or none.
 */
#include "enforcement/policy/contracts/ClientItemRows.h"

#include <nlohmann/json.hpp>

namespace qel {
namespace {

// The order must match the indexes 0 to 4 read in rows(), and the trailing space separates the
// list from the "FROM" appended to it.
constexpr std::string_view kColumns = "SELECT Guid, ClientGuid, SubTypeGuid, Xml, LastModified ";
// Ids given in upper case, compared without case (as Upper() would, ASCII only) through the
// column's own collation, so the Guid index answers: Upper(Guid) made every lookup a scan of
// the whole table, and loading a policy set quadratic in its size.
constexpr std::string_view kGuidIn = "Guid COLLATE NOCASE IN (SELECT value FROM json_each(?))";
// Rows in the order they were stored, as the scan gave them: policies of equal rank keep it.
constexpr std::string_view kStoredOrder = " ORDER BY rowid";

// The list becomes one bound text: the ids A1 and B2 give ["A1","B2"], and an empty list gives [],
// which matches no row.
std::string idArray(const std::vector<std::string>& ids) {
  // Ids that are not UTF-8 are written with replacement characters and then match nothing.
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::vector<ClientItemRow>, zv::DatabaseError> rows(
    zv::SqliteDatabase& database, const std::string& sql,
    std::initializer_list<zv::SqliteValue> values) {
  auto statement = database.prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  std::vector<ClientItemRow> result;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    // A step without a row marks the end, so a query that matches nothing succeeds with an empty
    // vector.
    if (!*stepped) return result;
    ClientItemRow row;
    // A Guid without a value becomes an empty string, while the other fields stay optional and
    // keep the difference.
    row.guid = statement->text(0).value_or("");
    row.clientGuid = statement->text(1);
    row.subTypeGuid = statement->text(2);
    row.xml = statement->text(3);
    row.lastModified = statement->integer(4);
    result.push_back(std::move(row));
  }
}

}  // namespace

// Counts matching rows, not ids: for the ids A1, A1 and B2 with one stored row each the result is
// 2, because IN tests membership and a repeated id adds nothing.
std::expected<std::int64_t, zv::DatabaseError> ClientItemRows::countWithUpperGuids(
    zv::SqliteDatabase& database, const std::vector<std::string>& ids) {
  auto statement = database.prepare("SELECT COUNT(*) FROM ClientItem WHERE " + std::string(kGuidIn),
                                    {idArray(ids)});
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return *stepped ? statement->integer(0).value_or(0) : 0;
}

// The result follows the stored order, not the order of the ids, and a repeated id gives its row
// once, so a caller cannot pair ids and rows by index.
std::expected<std::vector<ClientItemRow>, zv::DatabaseError> ClientItemRows::withUpperGuids(
    zv::SqliteDatabase& database, const std::vector<std::string>& ids) {
  return rows(database,
              std::string(kColumns) + "FROM ClientItem WHERE " + std::string(kGuidIn) +
                  std::string(kStoredOrder),
              {idArray(ids)});
}

std::expected<std::vector<ClientItemRow>, zv::DatabaseError> ClientItemRows::withGuid(
    zv::SqliteDatabase& database, std::string_view id) {
  return rows(database, std::string(kColumns) + "FROM ClientItem WHERE Guid = ? COLLATE NOCASE",
              {std::string(id)});
}

std::expected<std::vector<ClientItemRow>, zv::DatabaseError> ClientItemRows::withClientGuid(
    zv::SqliteDatabase& database, std::string_view clientGuid) {
  return rows(database,
              std::string(kColumns) + "FROM ClientItem WHERE ClientGuid = ? COLLATE NOCASE",
              {std::string(clientGuid)});
}

// The values bind to the two placeholders in order, client first. A row whose SubTypeGuid is NULL
// never matches, since an SQL comparison with NULL is not true.
std::expected<std::vector<ClientItemRow>, zv::DatabaseError>
ClientItemRows::withClientAndSubTypeGuid(zv::SqliteDatabase& database, std::string_view clientGuid,
                                         std::string_view subTypeGuid) {
  return rows(database,
              std::string(kColumns) +
                  "FROM ClientItem WHERE ClientGuid = ? COLLATE NOCASE AND SubTypeGuid = ? "
                  "COLLATE NOCASE",
              {std::string(clientGuid), std::string(subTypeGuid)});
}

std::expected<std::vector<ClientItemRow>, zv::DatabaseError> ClientItemRows::guidsAndLastModified(
    zv::SqliteDatabase& database) {
  // The NULL columns hold the places of the unread ones, which keeps LastModified at index 4 for
  // rows(). An empty xml in these rows therefore does not mean that the item has none.
  return rows(database, "SELECT Guid, NULL, NULL, NULL, LastModified FROM ClientItem", {});
}

std::expected<std::optional<JitAdminRequestRow>, zv::DatabaseError>
ClientItemRows::firstJitAdminRequest(zv::SqliteDatabase& database) {
  auto statement = database.prepare("SELECT PolicyId, ActionId FROM ClientItemJitAdminRequest");
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  // No stored request is a success holding an empty optional, so callers can tell it from a failed
  // read.
  if (!*stepped) return std::optional<JitAdminRequestRow>();
  return JitAdminRequestRow{statement->text(0), statement->text(1)};
}

}  // namespace qel
