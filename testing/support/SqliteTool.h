#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The sqlite3 command-line tool run on a database file: what it prints for the command. Throws
// (failing the test) when the tool fails.
std::string sqliteTool(const std::filesystem::path& file, const std::string& command);

// The schema as the tool prints it (".schema"), one statement per line, sorted. A table the
// tool prints quoted and with "IF NOT EXISTS" (one renamed into place) reads as the same
// layout.
std::vector<std::string> sqliteSchema(const std::filesystem::path& file);

}  // namespace testing_support
