/*
 * Reads a daemon's whole log file and prints the lines tagged with one process id, so earlier runs
 * in the same file stay out; a log that cannot be opened prints only the heading.
 */
#include "testing/demo/DemoDaemonLog.h"

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "platform/root/SystemRoot.h"

namespace demo {

void printDaemonRunLog(std::string_view daemonName, pid_t pid) {
  const auto logFile =
      platform::SystemRoot::resolve(fmt::format("/var/log/velmora/{}.log", daemonName));
  fmt::print("\n{} (pid {}) log, {}:\n", daemonName, pid, logFile.string());
  std::ifstream log(logFile);
  // The colon closes the number: pid 41 looks for "[41:" and so does not match a line holding
  // "[412:".
  const auto mine = fmt::format("{}[{}:", daemonName, pid);
  for (std::string line; std::getline(log, line);)
    if (line.find(mine) != std::string::npos &&
        line.find("Received connection request") == std::string::npos)
      fmt::print("  {}\n", line);
}

}  // namespace demo
