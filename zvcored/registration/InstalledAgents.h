#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "zvcored/registration/InstalledAgent.h"

namespace zv {

// The agent components installed on the machine: the daemons of the install folder (its
// programs whose names end in "d", each described by the property list installed beside it)
// followed by the enforcement service.
struct InstalledAgents {
  // Absent, not empty, when nothing was found.
  std::optional<std::vector<InstalledAgent>> agents;

  // Scans the installed folders under the system root.
  static std::expected<InstalledAgents, std::error_code> scan();
  // Fails only when the folder cannot be listed. A program without a readable description,
  // or a missing enforcement service, costs only its own entry and one error line.
  static std::expected<InstalledAgents, std::error_code> scan(
      const std::filesystem::path& folder, const std::filesystem::path& systemExtensionBundle);
};

}  // namespace zv
