/*
 * Runs SQL through statements kept by their text: run and integerValue both go through use, which
 * prepares a text the first time it is asked for, binds the values and hands back a guard that
 * resets the statement when it goes.
 */
#include "base/config/database/SqliteStatementCache.h"

namespace zv {

std::expected<SqliteStatementCache::Use, DatabaseError> SqliteStatementCache::use(
    std::string_view sql, std::initializer_list<SqliteValue> values) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = database_.prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    // The key is a view, not a copy, so the text must outlive the cache. Map nodes never move, so
    // the guard's pointer survives later insertions.
    found = statements_.emplace(sql, std::move(*prepared)).first;
  }
  // Made before the binding, so that a failed bind still resets the statement.
  Use statement(found->second);
  int index = 1;
  for (const auto& value : values)
    if (auto bound = statement->bind(index++, value); !bound) return std::unexpected(bound.error());
  return statement;
}

std::expected<void, DatabaseError> SqliteStatementCache::run(
    std::string_view sql, std::initializer_list<SqliteValue> values) {
  auto statement = use(sql, values);
  if (!statement) return std::unexpected(statement.error());
  return (*statement)->run();
}

std::expected<std::optional<std::int64_t>, DatabaseError> SqliteStatementCache::integerValue(
    std::string_view sql, std::initializer_list<SqliteValue> values) {
  auto statement = use(sql, values);
  if (!statement) return std::unexpected(statement.error());
  auto row = (*statement)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return (*statement)->integer(0);
}

}  // namespace zv
