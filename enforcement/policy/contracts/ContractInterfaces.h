#pragma once

#include <optional>

#include "enforcement/policy/contracts/LaunchKeys.h"

namespace qel {

// The enforcement family's process record.
class QELProcInfo;

// A filter answers one question about a process, or with toParentProcess about its parent.
class IFilterContract {
 public:
  virtual ~IFilterContract() = default;
  // A filter type without matching rules of its own answers false, with an error line.
  virtual bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const;
  // The keys a launch must meet for the filter to apply, for filters whose failure can be
  // known from one fact of the launch exactly as doesFilterApply decides it; nothing for others.
  virtual std::optional<LaunchKeys> launchKeys() const { return std::nullopt; }
};

// Markers that classify contracts; they declare nothing.
class IApplicationActionContract {
 public:
  virtual ~IApplicationActionContract() = default;
};
class IApplicationControlPolicyContract {
 public:
  virtual ~IApplicationControlPolicyContract() = default;
};
class IRemoteScheduledClientCommandContract {
 public:
  virtual ~IRemoteScheduledClientCommandContract() = default;
};
class IMacAgentConfigurationContract {
 public:
  virtual ~IMacAgentConfigurationContract() = default;
};
class IAgentPowershellCommandContract {
 public:
  virtual ~IAgentPowershellCommandContract() = default;
};
class IProvisionedResourceContract {
 public:
  virtual ~IProvisionedResourceContract() = default;
};

}  // namespace qel
