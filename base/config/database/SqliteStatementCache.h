#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"
#include "base/config/database/SqliteStatement.h"

namespace zv {

// The prepared statements of one connection, each prepared once and run again and again: a
// database asked a few fixed questions per file of a scan spends more time preparing them than
// running them. Shares the connection's rule: one user at a time.
class SqliteStatementCache {
 public:
  explicit SqliteStatementCache(SqliteDatabase& database) : database_(database) {}
  SqliteStatementCache(const SqliteStatementCache&) = delete;
  SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

  // A statement in use with its parameters bound; made ready for the next use when it goes, so
  // no read stays open behind it.
  class Use {
   public:
    explicit Use(SqliteStatement& statement) : statement_(&statement) {}
    Use(Use&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (statement_) statement_->reset();
    }
    SqliteStatement& operator*() const { return *statement_; }
    SqliteStatement* operator->() const { return statement_; }

   private:
    SqliteStatement* statement_;
  };

  // `sql` is one of the program's constant texts; values are bound in order.
  std::expected<Use, DatabaseError> use(std::string_view sql,
                                        std::initializer_list<SqliteValue> values = {});
  // Runs the statement to its end.
  std::expected<void, DatabaseError> run(std::string_view sql,
                                         std::initializer_list<SqliteValue> values = {});
  // The first column of the first row as an integer, or nothing.
  std::expected<std::optional<std::int64_t>, DatabaseError> integerValue(
      std::string_view sql, std::initializer_list<SqliteValue> values = {});

  // SqliteDatabase::writeTransaction with the cache's own BEGIN IMMEDIATE and COMMIT.
  template <typename Body>
  auto writeTransaction(Body&& body) -> std::invoke_result_t<Body&> {
    return runWriteTransaction([&](std::string_view sql) { return run(sql); },
                               [&] {
                                 if (database_.inTransaction()) (void)run("ROLLBACK");
                               },
                               std::forward<Body>(body));
  }

 private:
  SqliteDatabase& database_;
  std::map<std::string_view, SqliteStatement> statements_;
};

}  // namespace zv
