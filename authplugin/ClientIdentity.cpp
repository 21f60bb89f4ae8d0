/*
 * Finds the process behind a client path by comparing the path with the /proc/<pid>/exe links. It
 * tries the vouched pid first, then scans the running processes, and falls back to command names
 * when no link matches. A result carries pid and start time together, so that a later process with
 * the same pid can be told apart. Failures end in an empty result and an error line in the log.
 */
#include "authplugin/ClientIdentity.h"

#include <strings.h>

#include <cctype>
#include <system_error>
#include <vector>

#include "authplugin/EvaluationStore.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcStat.h"

namespace authplugin {
namespace {

bool isBundle(const std::string& path) { return path.ends_with(".app"); }

// Reading the link fails, and gives nothing, when the process has exited or its link may not be
// read; callers then treat the process as not matching.
std::optional<std::filesystem::path> executableOf(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return target;
}

std::vector<pid_t> runningPids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The kernel keeps 15 bytes of a command name.
constexpr std::size_t kCommandNameLength = 15;

// The wanted name is cut to what the kernel keeps before comparing: "Keychain Access.app" becomes
// "Keychain Access", exactly 15 bytes, while "Installer.app" stays whole. Case is ignored.
bool hasCommandName(pid_t pid, const std::string& name) {
  auto text = platform::readProcEntry(pid, "stat");
  auto stat = text ? platform::parseProcStat(*text) : std::nullopt;
  if (!stat) return false;
  const auto wanted = name.substr(0, kCommandNameLength);
  return stat->name.size() == wanted.size() &&
         ::strcasecmp(stat->name.c_str(), wanted.c_str()) == 0;
}

// Without a start time there is no identity: the pid alone could later stand for another process.
std::optional<ClientIdentity> identityOf(pid_t pid, const std::string& clientPath,
                                         std::string executable) {
  auto startTime = EvaluationStore::startTimeOf(pid);
  if (!startTime) return std::nullopt;
  return ClientIdentity{pid, *startTime, clientPath, std::move(executable)};
}

std::optional<pid_t> onlyOne(const std::vector<pid_t>& pids) {
  if (pids.size() != 1) return std::nullopt;
  return pids.front();
}

}  // namespace

// For a bundle the folder keeps its trailing slash, so "/Applications/Foo.app" matches
// "/Applications/Foo.app/Contents/MacOS/Foo" but not a sibling folder whose name merely begins
// with "MacOS".
bool runsClientPath(const std::filesystem::path& executable, const std::string& clientPath) {
  if (!isBundle(clientPath)) return executable == std::filesystem::path(clientPath);
  const auto folder = (std::filesystem::path(clientPath) / "Contents/MacOS/").string();
  return executable.string().starts_with(folder);
}

std::optional<ClientIdentity> ClientIdentity::identify(const std::string& clientPath,
                                                       std::optional<pid_t> vouchedPid) {
  const platform::Logger log("com.velmora.qel.authplugin", "authd");
  const auto running = [&](std::optional<ClientIdentity> identity) {
    if (identity)
      log.debug("Process bundle information ({}): pid ({}); bundlePath ({}); executablePath ({})",
                clientPath, identity->pid, identity->bundlePath, identity->executablePath);
    return identity;
  };
  const auto unidentified = [&]() -> std::optional<ClientIdentity> {
    log.error("Unable to obtain info for bundle path {}", clientPath);
    return std::nullopt;
  };
  if (clientPath.empty()) return unidentified();
  if (vouchedPid && *vouchedPid > 0) {
    auto executable = executableOf(*vouchedPid);
    if (executable && runsClientPath(*executable, clientPath)) {
      if (auto identity = running(identityOf(*vouchedPid, clientPath, executable->string())))
        return identity;
      // The vouched process runs the path but its start time could not be read, so it has probably
      // just exited. The search below is skipped, as it could pick a different process.
      return unidentified();
    }
  }
  const auto pids = runningPids();
  std::vector<pid_t> runningIt;
  for (pid_t pid : pids)
    if (auto executable = executableOf(pid); executable && runsClientPath(*executable, clientPath))
      runningIt.push_back(pid);
  if (auto pid = onlyOne(runningIt)) {
    auto executable = executableOf(*pid);
    if (executable) {
      if (auto identity = running(identityOf(*pid, clientPath, executable->string())))
        return identity;
    }
  }
  // Getting here with matches means several processes run the path, or the single one vanished
  // meanwhile. The weaker name comparison must not decide between them.
  if (!runningIt.empty()) return unidentified();
  log.debug("Did not find running application for '{}', checking BSD process list...", clientPath);
  const auto name = std::filesystem::path(clientPath).filename().string();
  std::vector<pid_t> named;
  for (pid_t pid : pids)
    if (hasCommandName(pid, name)) named.push_back(pid);
  if (auto pid = onlyOne(named)) {
    // No executable link matched the client path, so the client path itself stands in as the
    // executable path.
    if (auto identity = identityOf(*pid, clientPath, clientPath)) {
      log.debug("BSD process bundle info ({}): pid ({}); using bundlePath ({}) as executablePath",
                clientPath, identity->pid, clientPath);
      return identity;
    }
  }
  return unidentified();
}

// With no readable bundle or no name in it, "/Applications/Foo.app" gives "Foo".
std::string ClientIdentity::bundleName() const {
  if (auto bundle = platform::Bundle::open(bundlePath))
    if (auto name = bundle->string("CFBundleName")) return *name;
  return std::filesystem::path(bundlePath).stem().string();
}

}  // namespace authplugin
