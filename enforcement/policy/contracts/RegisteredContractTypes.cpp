/*
 * Fills the type registry that turns a database row into a contract: each contract class hands
 * over its type descriptor and its client GUID, and the loader later picks the descriptor by the
 * row's ClientGuid. TypeLoader::sharedInstance runs this once while it makes the shared loader, so
 * the entries are in place before the first lookup. A new contract class needs both its include
 * and its line here before rows can become one.
 */
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/AuthorizationDBRightContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/filters/AppBundleFilterContract.h"
#include "enforcement/policy/filters/CodesignEntitlementsFilterContract.h"
#include "enforcement/policy/filters/CommandlineFilterContract.h"
#include "enforcement/policy/filters/CopyInstallFilterContract.h"
#include "enforcement/policy/filters/DigitalCertFilterContract.h"
#include "enforcement/policy/filters/DownloadSourceFilterContract.h"
#include "enforcement/policy/filters/FileExistenceFilterContract.h"
#include "enforcement/policy/filters/FileHashFilterContract.h"
#include "enforcement/policy/filters/FileOwnerUnixFilterContract.h"
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/filters/JamfConnectUserContextFilterContract.h"
#include "enforcement/policy/filters/MachOFilterContract.h"
#include "enforcement/policy/filters/ParentProcessFilterContract.h"
#include "enforcement/policy/filters/PrivilegedExecutableFilterContract.h"
#include "enforcement/policy/filters/SecondaryFileFilterContract.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/filters/SelfElevateFilterContract.h"
#include "enforcement/policy/filters/TimeOfDayFilterContract.h"
#include "enforcement/policy/filters/UserContextUnixFilterContract.h"
#include "enforcement/policy/policies/AgentPowershellCommandContract.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/policies/MacAgentConfigurationContract.h"
#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"
#include "enforcement/policy/policies/ProvisionedUserResourceContract.h"
#include "enforcement/policy/policies/RemoteScheduledClientCommandContract.h"

namespace qel {
namespace {

// The registry keeps the address of what T::type() returns, so that descriptor must outlive the
// loader. registerType upper-cases kClientGuid but adds no braces, while a lookup does add them,
// so the constant has to be written with braces: "{ab-1}" is stored as "{AB-1}" and found, but
// "ab-1" would be stored as "AB-1" and never matched.
template <typename T>
void add(TypeLoader& loader) {
  loader.registerType(T::type(), T::kClientGuid);
}

}  // namespace

// The configuration policy (built by the current configuration from rows of its subtype) and
// the environment-variable filter are left out on purpose: no row becomes one of them here.
void registerContractTypes(TypeLoader& loader) {
  // The order of these calls has no effect as long as the GUIDs differ, since the registry is a
  // map. Two classes with the same GUID would leave just the later one registered.
  add<ApplicationControlPolicyContract>(loader);
  add<MacAgentConfigurationContract>(loader);
  add<RemoteScheduledClientCommandContract>(loader);
  add<AgentPowershellCommandContract>(loader);
  add<ProvisionedUserGroupResourceContract>(loader);
  add<ProvisionedUserResourceContract>(loader);
  // Actions are rows of their own that a policy references by id, so they need entries too.
  // Without one, loadAllItems logs the row as having no registered class and leaves it out of the
  // result.
  add<AdjustEffectiveProcessRightsContract>(loader);
  add<AllowCopyContract>(loader);
  add<AuthorizationDBRightContract>(loader);
  add<CommandLineApprovalContract>(loader);
  add<CommandLineJustificationContract>(loader);
  add<DenyExecuteContract>(loader);
  add<DisplayAdvancedMessageContract>(loader);
  add<DisplayUserMessageContract>(loader);
  add<JITGroupMembershipContract>(loader);
  add<QuarantineFileContract>(loader);
  add<RunAsUserContract>(loader);
  // Filters are looked up in the same registry as policies and actions, with no separate table per
  // kind, so a GUID must be unique across all three groups.
  add<AppBundleFilterContract>(loader);
  add<CodesignEntitlementsFilterContract>(loader);
  add<CommandlineFilterContract>(loader);
  add<CopyInstallFilterContract>(loader);
  add<DigitalCertFilterContract>(loader);
  add<DownloadSourceFilterContract>(loader);
  add<FileExistenceFilterContract>(loader);
  add<FileHashFilterContract>(loader);
  add<FileOwnerUnixFilterContract>(loader);
  add<FileSpecificationFilterContract>(loader);
  add<JamfConnectUserContextFilterContract>(loader);
  add<MachOFilterContract>(loader);
  add<ParentProcessFilterContract>(loader);
  add<PrivilegedExecutableFilterContract>(loader);
  add<SecondaryFileFilterContract>(loader);
  add<SecurityRatingFilterContract>(loader);
  add<SelfElevateFilterContract>(loader);
  add<TimeOfDayFilterContract>(loader);
  add<UserContextUnixFilterContract>(loader);
}

}  // namespace qel
