/*
 * Holds the default set of contract types that the factory falls back on when it is constructed
 * without a list. Each entry is the address of the one descriptor that contractTypeOf keeps for a
 * class, and that descriptor carries the root element name, the client id and the build function.
 * The factory copies these pointers into its two lookup tables, by name and by client id, so this
 * list decides which root elements can be turned into full contracts by default.
 */
#include "base/contracts/model/RegisteredContractTypes.h"

#include "base/contracts/actions/AdjustEffectiveProcessRightsContract.h"
#include "base/contracts/actions/AgentPowershellCommandContract.h"
#include "base/contracts/actions/AllowCopyContract.h"
#include "base/contracts/actions/AuthorizationDBRightContract.h"
#include "base/contracts/actions/CommandLineApprovalContract.h"
#include "base/contracts/actions/CommandLineJustificationContract.h"
#include "base/contracts/actions/DenyExecuteContract.h"
#include "base/contracts/actions/DisplayAdvancedMessageContract.h"
#include "base/contracts/actions/DisplayUserMessageContract.h"
#include "base/contracts/actions/JITGroupMembershipContract.h"
#include "base/contracts/actions/QuarantineFileContract.h"
#include "base/contracts/actions/RunAsUserContract.h"
#include "base/contracts/filters/AppBundleFilterContract.h"
#include "base/contracts/filters/CodesignEntitlementsFilterContract.h"
#include "base/contracts/filters/CommandlineFilterContract.h"
#include "base/contracts/filters/CopyInstallFilterContract.h"
#include "base/contracts/filters/DigitalCertFilterContract.h"
#include "base/contracts/filters/DownloadSourceFilterContract.h"
#include "base/contracts/filters/EnvironmentVariableFilterContract.h"
#include "base/contracts/filters/FileExistenceFilterContract.h"
#include "base/contracts/filters/FileHashFilterContract.h"
#include "base/contracts/filters/FileOwnerUnixFilterContract.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/contracts/filters/JamfConnectUserContextFilterAgentContract.h"
#include "base/contracts/filters/MachOHeaderFilterContract.h"
#include "base/contracts/filters/ParentProcessFilterContract.h"
#include "base/contracts/filters/PrivilegedExecutableFilterContract.h"
#include "base/contracts/filters/SecondaryFileFilterContract.h"
#include "base/contracts/filters/SecurityRatingFilterContract.h"
#include "base/contracts/filters/SelfElevateFilterContract.h"
#include "base/contracts/filters/TimeOfDayFilterContract.h"
#include "base/contracts/filters/UserContextUnixFilterContract.h"
#include "base/contracts/policies/ApplicationControlConfigPolicyContract.h"
#include "base/contracts/policies/ApplicationControlPolicyContract.h"
#include "base/contracts/policies/MacAgentConfigurationContract.h"
#include "base/contracts/policies/RemoteClientTaskContract.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "base/contracts/resources/ProvisionedUserResourceContract.h"

namespace zv {

// A new contract class needs both its include above and an entry here. Without the entry the code
// still compiles, but a default factory answers the class's root element with an
// UnrecognizedContract error, and only makeBasicContract can still read such an item. A caller
// that passes its own list to the factory bypasses this one entirely, so a type added here does
// not reach it.
const std::vector<const ContractType*>& registeredXmlBasedContractTypes() {
  // Built once, on the first call, and concurrent first calls are safe because C++ initialises
  // local statics under a guard. Building it also creates the descriptors not yet in use. The
  // order ignores case, which is why CommandlineFilterContract stands between
  // CommandLineApprovalContract and CommandLineJustificationContract. Lookups do not depend on the
  // order unless two types share a name or client id; then the later entry wins in the factory's
  // table.
  static const std::vector<const ContractType*> types{
      &contractTypeOf<AdjustEffectiveProcessRightsContract>(),
      &contractTypeOf<AgentPowershellCommandContract>(),
      &contractTypeOf<AllowCopyContract>(),
      &contractTypeOf<AppBundleFilterContract>(),
      &contractTypeOf<ApplicationControlConfigPolicyContract>(),
      &contractTypeOf<ApplicationControlPolicyContract>(),
      &contractTypeOf<AuthorizationDBRightContract>(),
      &contractTypeOf<CodesignEntitlementsFilterContract>(),
      &contractTypeOf<CommandLineApprovalContract>(),
      &contractTypeOf<CommandlineFilterContract>(),
      &contractTypeOf<CommandLineJustificationContract>(),
      &contractTypeOf<CopyInstallFilterContract>(),
      &contractTypeOf<DenyExecuteContract>(),
      &contractTypeOf<DigitalCertFilterContract>(),
      &contractTypeOf<DisplayAdvancedMessageContract>(),
      &contractTypeOf<DisplayUserMessageContract>(),
      &contractTypeOf<DownloadSourceFilterContract>(),
      &contractTypeOf<EnvironmentVariableFilterContract>(),
      &contractTypeOf<FileExistenceFilterContract>(),
      &contractTypeOf<FileHashFilterContract>(),
      &contractTypeOf<FileOwnerUnixFilterContract>(),
      &contractTypeOf<FileSpecificationFilterContract>(),
      &contractTypeOf<JamfConnectUserContextFilterAgentContract>(),
      &contractTypeOf<JITGroupMembershipContract>(),
      &contractTypeOf<MacAgentConfigurationContract>(),
      &contractTypeOf<MachOHeaderFilterContract>(),
      &contractTypeOf<ParentProcessFilterContract>(),
      &contractTypeOf<PrivilegedExecutableFilterContract>(),
      &contractTypeOf<ProvisionedUserGroupResourceContract>(),
      &contractTypeOf<ProvisionedUserResourceContract>(),
      &contractTypeOf<QuarantineFileContract>(),
      &contractTypeOf<RemoteClientTaskContract>(),
      &contractTypeOf<RemoteScheduledClientCommandContract>(),
      &contractTypeOf<RunAsUserContract>(),
      &contractTypeOf<SecondaryFileFilterContract>(),
      &contractTypeOf<SecurityRatingFilterContract>(),
      &contractTypeOf<SelfElevateFilterContract>(),
      &contractTypeOf<TimeOfDayFilterContract>(),
      &contractTypeOf<UserContextUnixFilterContract>(),
  };
  // The reference and the descriptor pointers stay valid until static objects are destroyed at
  // exit, so factories may keep the pointers without owning them.
  return types;
}

}  // namespace zv
