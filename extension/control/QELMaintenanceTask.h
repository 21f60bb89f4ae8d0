#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.h"

namespace qel {

// The agent's maintenance script, which the control service runs on request with the caller's
// arguments. It runs as root, so only a file that only root can change is run: a root-owned
// regular file that group and others cannot write, checked on a descriptor opened without
// following a link and then run from that very descriptor. It is started with an argument
// vector (no shell), its output goes nowhere, and it is not waited for.
class QELMaintenanceTask {
 public:
  static constexpr std::string_view kScriptPath = "/usr/local/velmora/agent/wrenutil.sh";

  // The script under the system root.
  static std::filesystem::path defaultScript();

  // True once the script runs; a refused or failed start is logged and false.
  static bool run(const std::filesystem::path& script, const std::vector<std::string>& arguments);
};

}  // namespace qel
