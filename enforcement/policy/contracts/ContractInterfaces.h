#pragma once

namespace qel {

// The enforcement family's process record.
class QELProcInfo;

// A filter answers one question about a process, or with toParentProcess about its parent.
class IFilterContract {
 public:
  virtual ~IFilterContract() = default;
  // A filter type without matching rules of its own answers false, with an error line.
  virtual bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const;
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
