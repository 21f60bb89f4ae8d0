#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qel {

// The system's login shells as "/etc/shells" (under the system root) lists them, in file order,
// duplicates kept: per line the text before a "#", trimmed of spaces and tabs, when not empty.
// A launch of one of them whose arguments name an approved sudo command counts as that command.
// A file that cannot be read gives the common shells (logged); a readable file without a shell
// line gives none.
std::vector<std::string> validSystemShells();
std::vector<std::string> validSystemShells(const std::filesystem::path& shellsFile);

}  // namespace qel
