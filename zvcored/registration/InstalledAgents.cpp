/*
 * Builds the list of installed agents by walking one folder and then adding the system extension's
 * program. Each candidate goes through the same two steps: its property list is read, then turned
 * into an InstalledAgent. A candidate that yields no agent is skipped, whereas a listing error
 * ends the scan and discards what was collected.
 */
#include "zvcored/registration/InstalledAgents.h"

#include "base/config/names/AppInfo.h"
#include "base/config/names/Constants.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

// Program files are small; their descriptions smaller still.
constexpr std::uintmax_t kMaxInfoBytes = 1 << 20;

const platform::Logger& installedAgentsLogger() {
  static const platform::Logger instance{std::string(Constants::ZVCore::bundleID),
                                         "installedagents"};
  return instance;
}

// A missing, malformed or oversized list (over 1,048,576 bytes) all come back as nothing; the
// reason is dropped here, and the caller writes the log line.
std::optional<platform::PlistValue> infoDictionary(const std::filesystem::path& program) {
  auto dictionary = platform::readPropertyListFile(AppInfo::infoPlistPath(program), kMaxInfoBytes);
  if (!dictionary) return std::nullopt;
  return std::move(*dictionary);
}

void logFound(const InstalledAgent& agent) {
  installedAgentsLogger().debug("Found installed agent {}", agent.agentName);
}

}  // namespace

std::expected<InstalledAgents, std::error_code> InstalledAgents::scan() {
  return scan(platform::SystemRoot::resolve(Constants::Directory::installedAgentsPath()),
              platform::SystemRoot::resolve(Constants::Directory::systemExtensionPath()));
}

std::expected<InstalledAgents, std::error_code> InstalledAgents::scan(
    const std::filesystem::path& folder, const std::filesystem::path& systemExtensionBundle) {
  std::error_code error;
  // With an error code passed in, the iterator reports failure through it instead of throwing.
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  std::vector<InstalledAgent> found;
  // A failed increment sets the error and turns the iterator into the end iterator, so the loop
  // stops by itself; the check after it tells that from a normal end.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto& path = entries->path();
    // Tests the last character of the whole file name: "zvcored" passes, "zvcored.plist" does not.
    if (!path.filename().string().ends_with('d')) continue;
    const auto dictionary = infoDictionary(path);
    if (!dictionary) {
      installedAgentsLogger().error("Couldn't get info dictionary for {}", path.string());
      continue;
    }
    if (auto agent = InstalledAgent::fromInfoDictionary(*dictionary)) {
      logFound(*agent);
      found.push_back(std::move(*agent));
    }
  }
  if (error) return std::unexpected(error);
  // Added after the loop, so the extension comes last whatever order the folder was listed in.
  const auto extensionProgram =
      systemExtensionBundle / std::string(Constants::ZVQELDaemon::programName);
  const auto dictionary = infoDictionary(extensionProgram);
  auto extension = dictionary ? InstalledAgent::fromInfoDictionary(*dictionary) : std::nullopt;
  if (extension) {
    logFound(*extension);
    found.push_back(std::move(*extension));
  } else {
    installedAgentsLogger().error("Couldn't get info dictionary for {}",
                                  systemExtensionBundle.string());
  }
  InstalledAgents result;
  if (!found.empty()) result.agents = std::move(found);
  return result;
}

}  // namespace zv
