#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/directory/Directory.h"
#include "platform/process/CommandRunner.h"

namespace platform {

// The error code of a change the account tools refused or could not make.
inline constexpr long kDirectoryChangeFailed = -14167;

using AccountToolRun = std::function<std::expected<CommandResult, std::string>(
    const std::vector<std::string>& arguments, const CommandOptions& options)>;

// Runs one of the shadow suite's tools at its fixed path on the account files below `prefix`
// (named by `prefixOption`, left out for "/"), with a time limit and the given standard input,
// which is zeroed afterwards. Only exit status 0 is success; a failure carries the tool's name,
// its status and the start of its complaint.
std::expected<void, DirectoryError> runAccountTool(
    const AccountToolRun& run, const std::string& tool, const std::filesystem::path& prefix,
    const char* prefixOption, const std::vector<std::string>& arguments,
    std::chrono::milliseconds timeLimit, std::string standardInput = {});

}  // namespace platform
