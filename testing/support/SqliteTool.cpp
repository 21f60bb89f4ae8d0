/*
 * Runs the sqlite3 program on a database file and turns its schema output into lines that can be
 * compared between databases.
 */
#include "testing/support/SqliteTool.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "platform/process/CommandRunner.h"

namespace testing_support {

std::string sqliteTool(const std::filesystem::path& file, const std::string& command) {
  auto result = platform::runCommand({"sqlite3", file.string(), command});
  if (!result || !result->exitedWith(0))
    throw std::runtime_error("sqlite3 " + command + ": " +
                             (result ? result->standardError : result.error()));
  return result->standardOutput;
}

std::vector<std::string> sqliteSchema(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(sqliteTool(file, ".schema"));
  for (std::string line; std::getline(in, line);) {
    // With quotes and the 14 characters of "IF NOT EXISTS " gone, CREATE TABLE IF NOT EXISTS
    // "a"(x) reads as CREATE TABLE a(x).
    std::erase(line, '"');
    if (auto at = line.find("IF NOT EXISTS "); at != std::string::npos) line.erase(at, 14);
    lines.push_back(line);
  }
  // Sorted, so the order in which tables were created makes no difference.
  std::ranges::sort(lines);
  return lines;
}

}  // namespace testing_support
