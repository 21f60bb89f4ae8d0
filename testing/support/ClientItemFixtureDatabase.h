#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A client item database made with the sqlite3 program, in the layout the core daemon
// creates (ClientItem with its NOCASE columns, ClientItemJitAdminRequest), for the readers of
// other programs to read.
class ClientItemFixtureDatabase {
 public:
  struct Item {
    std::string guid;
    std::string clientGuid;
    std::string subTypeGuid;
    std::string xml;
    std::int64_t lastModified = 1'700'000'000'000;
  };

  // Creates the file with the tables and no rows.
  explicit ClientItemFixtureDatabase(std::filesystem::path file);
  // Writes rows into a database another program created, such as the core daemon.
  static ClientItemFixtureDatabase existing(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  void add(const std::vector<Item>& items) const;
  void setJitAdminRequest(std::string_view policyId, std::string_view actionId) const;
  // Runs SQL through the sqlite3 program; a test failure when it fails.
  void run(std::string_view sql) const;

  // Text as an SQL literal, quotes doubled: fixtures only, never product code.
  static std::string literal(std::string_view text);

 private:
  struct Existing {};
  ClientItemFixtureDatabase(std::filesystem::path file, Existing) : file_(std::move(file)) {}

  std::filesystem::path file_;
};

}  // namespace testing_support
