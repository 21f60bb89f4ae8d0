#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/config/util/Uuid.h"

namespace zv {

// What the core daemon derives from the machine's own identity, recorded at each of its starts
// for the programs that may not read that identity themselves (on Linux the firmware's UUID is
// root's only): the agent identifier that stands in when none is configured, and the machine's
// security identifier. Derived values only, never the firmware's UUID. The file is root's and
// readable by all:
//
//   {"agentIdentifier": "<UUID>", "machineSecurityIdentifier": "S-1-5-21-A-B-C"}
//
// A reader that may not read the machine's UUID takes these values before deriving any.
struct MachineIdentityRecord {
  static constexpr std::string_view kLogicalPath = "/var/lib/velmora/machine-identity.json";

  Uuid agentIdentifier;
  std::string machineSecurityIdentifier;

  // Nothing when no record was left; an error for one that cannot be read, is not root's (or
  // this user's), may be changed by others, or does not hold both values.
  static std::expected<std::optional<MachineIdentityRecord>, std::string> read();
  // Replaces the record atomically; the folder is made when missing.
  std::expected<void, std::error_code> write() const;

  static std::filesystem::path path();

  friend bool operator==(const MachineIdentityRecord&, const MachineIdentityRecord&) = default;
};

}  // namespace zv
