/*
 * Matches a process by the groups recorded in its user's identity-provider state file. The
 * contract type fills groupIdAndNames from XML; doesFilterApply then goes from process to uid, to
 * user name, to that user's preference file, and compares the groups in its IdToken with the
 * configured ones. Both sides are lower-cased beforehand, so the comparison ignores case. Missing
 * data at any of these stages ends in no match.
 */
#include "enforcement/policy/filters/JamfConnectUserContextFilterContract.h"

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/UserContextUnixFilterContract.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

class JamfConnectUserContextFilterContractType final
    : public ContractTypeOf<JamfConnectUserContextFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    as(instance).groupIdAndNames =
        JamfConnectGroupIdAndName::getJamfConnectGroupIdAndNameFromXMLNode(
            xml.getFirstNode("GroupIdAndNames"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& JamfConnectUserContextFilterContract::type() {
  static const JamfConnectUserContextFilterContractType type;
  return type;
}

bool JamfConnectUserContextFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                           bool toParentProcess) const {
  std::shared_ptr<QELProcInfo> parent;
  if (toParentProcess) {
    if (!procInfo.hasParentProcInfo()) {
      log().debug(
          "NOMATCH: Jamf Connect User Context Filter {} does not match. No parent process info.",
          ItemId);
      return false;
    }
    parent = procInfo.getParentProcInfo();
  }
  const uid_t uid = UserContextUnixFilterContract::getUsefuluidFrom(parent ? *parent : procInfo);
  // An unknown uid gives an empty name, which userPreferences refuses, so it ends as "no valid
  // config data". The lower-cased name also forms the path: "Anna" reads from /Users/anna.
  const auto userName = zv::unicodeLowercase(FilterFacts::userNameForUid(uid).value_or(""));
  // Checked before the property list is read, so a filter without groups costs no file access.
  if (groupIdAndNames.empty()) return false;
  const auto state = FilterFacts::userPreferences(userName, "com.jamf.connect.state.plist");
  if (!state || state->as<platform::PlistValue::Dictionary>() == nullptr) {
    log().debug("NOMATCH: Jamf Connect User Context Filter {} user '{}' has no valid config data.",
                ItemId, userName);
    return false;
  }
  // A missing IdToken, a missing "groups" or a value that is not an array leaves this empty; array
  // items that are not strings are skipped.
  std::vector<std::string> tokenGroups;
  if (const auto* token = state->find("IdToken"))
    if (const auto* groups = token->find("groups"))
      if (const auto* array = groups->as<platform::PlistValue::Array>())
        for (const auto& group : *array)
          if (const auto* name = group.as<std::string>())
            tokenGroups.push_back(zv::unicodeLowercase(*name));
  if (tokenGroups.empty()) {
    log().debug("NOMATCH: Jamf Connect User Context Filter {} user '{}' has no group data.", ItemId,
                userName);
    return false;
  }
  for (const auto& entry : groupIdAndNames) {
    for (const auto& group : tokenGroups) {
      // Either field may match. With id "a1" and name "staff", a token group "Staff" matches by
      // name; the id is tried first, which only affects the logged text.
      const std::string* matched = entry.groupId == group ? &entry.groupId
                                   : entry.name == group  ? &entry.name
                                                          : nullptr;
      if (matched != nullptr) {
        log().debug(
            "MATCH: Jamf Connect User Context Filter {} user '{}' is member of domain group '{}'.",
            ItemId, userName, *matched);
        return true;
      }
    }
  }
  return false;
}

}  // namespace qel
