/*
 * Reads a just-in-time group membership and replaces a missing group or an unusable time with the
 * class defaults.
 */
#include "base/contracts/actions/JITGroupMembershipContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<JITGroupMembershipContract, XmlBasedContractError> JITGroupMembershipContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  JITGroupMembershipContract contract(std::move(*base));
  // Only a missing element means the default group; an empty one names the empty group.
  contract.group_ = reader.text("Group").value_or(std::string(kDefaultGroup));
  contract.removeOnExit_ = reader.booleanValue("RemoveOnExit");
  const auto seconds = reader.integerValue("TimeInGroupSec");
  // The zero that stands for a missing or malformed number is replaced along with negative ones:
  // "45" gives 45, while "0", "-30" and "soon" give 300. There is no upper limit.
  contract.timeInGroupSeconds_ = seconds > 0 ? seconds : kDefaultTimeInGroupSeconds;
  contract.suppressSudoPassword_ = reader.booleanValue("SuppressSudoPassword");
  return contract;
}

}  // namespace zv
