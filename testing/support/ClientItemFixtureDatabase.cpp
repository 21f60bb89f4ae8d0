/*
 * Builds SQL text and feeds it to the standard input of the sqlite3 program, so no connection
 * stays open between calls. The public constructor creates the tables, while existing() only
 * remembers the path. Trouble is reported as a fatal test failure inside run, which ends run but
 * not its caller.
 */
#include "testing/support/ClientItemFixtureDatabase.h"

#include <gtest/gtest.h>

#include "platform/process/CommandRunner.h"

namespace testing_support {

ClientItemFixtureDatabase::ClientItemFixtureDatabase(std::filesystem::path file)
    : file_(std::move(file)) {
  // Plain CREATE TABLE fails when the table is already there, so the file must be new or lack
  // these tables.
  run("CREATE TABLE ClientItem (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
      "ClientGuid TEXT COLLATE NOCASE, TypeGuid TEXT COLLATE NOCASE, "
      "SubTypeGuid TEXT COLLATE NOCASE, ServerHash TEXT, ClientHash TEXT, Xml TEXT, "
      "LastModified INTEGER NOT NULL, Enabled BOOLEAN NOT NULL DEFAULT 0);"
      "CREATE INDEX IDX_ClientItem_Guid ON ClientItem(Guid COLLATE NOCASE);"
      "CREATE TABLE ClientItemJitAdminRequest (PolicyId TEXT PRIMARY KEY NOT NULL COLLATE "
      "NOCASE, ActionId TEXT NOT NULL COLLATE NOCASE);");
}

ClientItemFixtureDatabase ClientItemFixtureDatabase::existing(std::filesystem::path file) {
  return ClientItemFixtureDatabase(std::move(file), Existing{});
}

std::string ClientItemFixtureDatabase::literal(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    // For example, it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

void ClientItemFixtureDatabase::add(const std::vector<Item>& items) const {
  // One transaction: -bail stops at a failed insert, such as a guid repeated in another letter
  // case, before COMMIT, so none of the rows stay.
  std::string sql = "BEGIN;";
  for (const auto& item : items)
    sql +=
        "INSERT INTO ClientItem (Guid, ClientGuid, SubTypeGuid, Xml, LastModified, Enabled) "
        "VALUES (" +
        literal(item.guid) + "," + literal(item.clientGuid) + "," + literal(item.subTypeGuid) +
        "," + literal(item.xml) + "," + std::to_string(item.lastModified) + ",1);";
  run(sql + "COMMIT;");
}

void ClientItemFixtureDatabase::setJitAdminRequest(std::string_view policyId,
                                                   std::string_view actionId) const {
  // The delete has no condition, so the table holds just this one row afterwards.
  run("DELETE FROM ClientItemJitAdminRequest; INSERT INTO ClientItemJitAdminRequest VALUES (" +
      literal(policyId) + "," + literal(actionId) + ");");
}

void ClientItemFixtureDatabase::run(std::string_view sql) const {
  platform::CommandOptions options;
  options.standardInput = std::string(sql);
  // Longer than the 20-second lock wait below, so a held lock ends in sqlite3's own message first.
  options.timeout = std::chrono::seconds(30);
  // Readers of the file (qeld rereading it as it changes) hold it for a moment: the writer
  // waits for them, as the core daemon's busy time-out does, instead of failing.
  const auto result =
      platform::runCommand({"sqlite3", "-bail", "-cmd", ".timeout 20000", file_.string()}, options);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->exitedWith(0)) << result->standardError;
}

}  // namespace testing_support
