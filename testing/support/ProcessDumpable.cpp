/*
 * Finds out whether a root process is dumpable by reading its cwd link under /proc, which the
 * kernel guards with its ptrace access check. The order matters: start the program with the
 * command from withoutTracing, let waitUntilRunning see the exec, then ask isDumpable, which would
 * otherwise judge setpriv.
 */
#include "testing/support/ProcessDumpable.h"

#include <linux/capability.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/support/WithoutCapabilities.h"

namespace testing_support {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

std::optional<bool> isDumpable(pid_t pid) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string workingFolder = "/proc/" + std::to_string(pid) + "/cwd";
  const WithoutCapabilities untraced({CAP_SYS_PTRACE});
  if (!untraced.lowered()) return std::nullopt;
  char target[4096];
  if (::readlink(workingFolder.c_str(), target, sizeof target) >= 0) return true;
  // Only a refusal means not dumpable; another error, such as ENOENT for a process that is gone,
  // leaves the question open.
  if (errno == EACCES || errno == EPERM) return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> withoutTracing(std::vector<std::string> command) {
  std::error_code ignored;
  if (!std::filesystem::exists(kSetpriv, ignored)) return std::nullopt;
  // The bounding set has to lose the capability too, or root would regain it at the exec.
  command.insert(command.begin(),
                 {kSetpriv, "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace"});
  return command;
}

bool waitUntilRunning(pid_t pid, const std::string& name) {
  const auto comm = "/proc/" + std::to_string(pid) + "/comm";
  // 2000 tries 5 ms apart give about ten seconds. The kernel cuts comm to 15 characters, so a
  // longer name never matches.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::ifstream in(comm);
    std::string running;
    if (std::getline(in, running) && running == name) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testing_support
