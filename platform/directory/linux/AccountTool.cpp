/*
 * Builds the command line for one account tool, hands it to the caller's runner and turns every
 * way the run can end into success or a DirectoryError. The prefix option goes before the caller's
 * own arguments, because those may end in "--" and a name, after which nothing is read as an
 * option.
 */
#include "platform/directory/linux/AccountTool.h"

#include <string.h>

namespace platform {

// How much of a tool's complaint an error carries.
constexpr std::size_t kMaximumToolReasonBytes = 512;

std::expected<void, DirectoryError> runAccountTool(
    const AccountToolRun& run, const std::string& tool, const std::filesystem::path& prefix,
    const char* prefixOption, const std::vector<std::string>& arguments,
    std::chrono::milliseconds timeLimit, std::string standardInput) {
  std::vector<std::string> command{tool};
  if (prefix != "/") {
    command.push_back(prefixOption);
    command.push_back(std::filesystem::absolute(prefix).lexically_normal().string());
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  CommandOptions options{.timeout = timeLimit};
  options.standardInput = std::move(standardInput);
  auto result = run(command, options);
  // This stands ahead of every return, so failed runs wipe the text too; unlike memset, the
  // compiler may not drop the call.
  explicit_bzero(options.standardInput.data(), options.standardInput.size());
  const auto name = std::filesystem::path(tool).filename().string();
  if (!result)
    return std::unexpected(DirectoryError{kDirectoryChangeFailed, name + ": " + result.error()});
  if (result->exitedWith(0)) return {};
  std::string reason = result->timedOut
                           ? name + " did not finish in time"
                           : name + " failed with status " + std::to_string(result->exitStatus);
  // Line ends go first, then the cut, so 512 bytes of text remain at most.
  if (auto text = result->standardError; !text.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    reason += ": " + text.substr(0, kMaximumToolReasonBytes);
  }
  return std::unexpected(DirectoryError{kDirectoryChangeFailed, reason});
}

}  // namespace platform
