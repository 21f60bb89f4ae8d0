/*
 * Reads a time-limited group membership from XML, filling in a default group or duration where the
 * policy gives none. Neither default makes the read fail: the result returned is the base
 * reader's.
 */
#include "enforcement/policy/actions/JITGroupMembershipContract.h"

namespace qel {
namespace {

class JITGroupMembershipContractType final : public ContractTypeOf<JITGroupMembershipContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    auto group = xml.stringValue("Group");
    if (!group) {
      XmlBasedContract::log().error(
          "Missing Just-in-Time target group, setting to default 'admin'.");
      group = std::string(JITGroupMembershipContract::kDefaultGroup);
    }
    // Dereferencing is valid because the branch above has filled a missing group.
    action.group = std::move(*group);
    action.removeOnExit = xml.booleanValue("RemoveOnExit");
    action.timeInGroupSec = static_cast<std::uint64_t>(xml.integerValue("TimeInGroupSec"));
    // The field's initial 300 does not survive the assignment above, so the default has to be set
    // again: 600 stays 600, 0 becomes 300.
    if (action.timeInGroupSec == 0) {
      XmlBasedContract::log().error(
          "Invalid Just-in-Time time in group parameter, setting to default '300'.");
      action.timeInGroupSec = JITGroupMembershipContract::kDefaultTimeInGroupSec;
    }
    action.suppressSudoPassword = xml.booleanValue("SuppressSudoPassword");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& JITGroupMembershipContract::type() {
  static const JITGroupMembershipContractType type;
  return type;
}

}  // namespace qel
