/*
 * Matches a process by the user behind it: built-in accounts, local account names, local groups
 * and directory groups from the user's preferences. doesFilterApply picks the uid with
 * getUsefuluidFrom and goes through the four lists in that order; unless IsAllRequired is set, the
 * first hit returns at once. IsNegativeMatch reverses the final answer, not the single tests.
 * launchKeys states, where it can, which user names could match at all, so it has to agree with
 * doesFilterApply on how the user name is found and compared.
 */
#include "enforcement/policy/filters/UserContextUnixFilterContract.h"

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

class UserContextUnixFilterContractType final
    : public ContractTypeOf<UserContextUnixFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsAllRequired = xml.booleanValue("IsAllRequired");
    filter.IsNegativeMatch = xml.booleanValue("IsNegativeMatch");
    filter.BuiltinAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("BuiltinAccounts"));
    filter.specificLocalAccountNames = xml.arrayValue("SpecificLocalAccountNames");
    filter.specificLocalGroupNames = xml.arrayValue("SpecificLocalGroupNames");
    filter.userContextFilterGroupEntries =
        UserContextFilterGroupEntry::getUserContextFilterGroupEntryFromXMLNode(
            xml.getFirstNode("DomainGroups"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& UserContextUnixFilterContract::type() {
  static const UserContextUnixFilterContractType type;
  return type;
}

// Looks through a setuid-root program to the user who started it: a process with uid 0 from such a
// file, whose parent has uid 1000, gives 1000, while an ordinary program run by root gives 0. It
// goes up one level only, and without parent info the process's own uid stands.
uid_t UserContextUnixFilterContract::getUsefuluidFrom(QELProcInfo& procInfo) {
  if (procInfo.uid == 0 && procInfo.fileInfo && procInfo.fileInfo->isSetuidRoot() &&
      procInfo.hasParentProcInfo())
    return procInfo.getParentProcInfo()->uid;
  return procInfo.uid;
}

namespace {

// Derives the name just as doesFilterApply does, lower-casing included; a difference would make
// the keys disagree with the evaluation. A uid without a name gives one empty key.
std::optional<std::vector<std::string>> userNameOf(QELProcInfo& subject) {
  const auto uid = UserContextUnixFilterContract::getUsefuluidFrom(subject);
  return std::vector<std::string>{
      zv::unicodeLowercase(FilterFacts::userNameForUid(uid).value_or(""))};
}

}  // namespace

// Only filters naming local accounts alone: built-in accounts and groups are asked, and so is a
// negative match. When every name is required, the user must be the first.
std::optional<LaunchKeys> UserContextUnixFilterContract::launchKeys() const {
  // The same test as in doesFilterApply, placed before the negative check because an empty filter
  // does not match even when negative.
  if (BuiltinAccounts.empty() && specificLocalAccountNames.empty() &&
      specificLocalGroupNames.empty() && userContextFilterGroupEntries.empty())
    return LaunchKeys::never();
  if (IsNegativeMatch || !BuiltinAccounts.empty() || !specificLocalGroupNames.empty() ||
      !userContextFilterGroupEntries.empty())
    return std::nullopt;
  LaunchKeys keys{.reader = userNameOf};
  for (const auto& name : specificLocalAccountNames) {
    keys.keys.push_back(zv::unicodeLowercase(name));
    // One name is enough here: with alice and bob both required, the key is alice, and
    // doesFilterApply still turns alice down for not being bob. A key therefore permits a match
    // without proving it.
    if (IsAllRequired) break;
  }
  return keys;
}

bool UserContextUnixFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                    bool toParentProcess) const {
  std::shared_ptr<QELProcInfo> parent;
  if (toParentProcess) {
    parent = procInfo.getParentProcInfo();
    // A missing parent is no match for a negative filter too; IsNegativeMatch is not consulted.
    if (!parent) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: User context filter {} does not match. No parent process info", ItemId);
      return false;
    }
  }
  const uid_t uid = getUsefuluidFrom(parent ? *parent : procInfo);
  // Has to come before the loops: allMatched starts as true, so a plain filter with nothing listed
  // would otherwise match everyone.
  if (BuiltinAccounts.empty() && specificLocalAccountNames.empty() &&
      specificLocalGroupNames.empty() && userContextFilterGroupEntries.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: User context filter {} does not match. No accounts or groups listed in "
               "filter.",
               ItemId);
    return false;
  }
  // The answer for a hit: true for a plain filter, false for a negative one. The last line of the
  // method gives the reverse for a miss.
  const bool matchAnswer = !IsNegativeMatch;
  // A miss clears this and nothing sets it again, so a later hit cannot make up for an earlier
  // miss when every name is required.
  bool allMatched = true;

  for (const auto& account : BuiltinAccounts) {
    // A domain account counts as a miss and ends this loop only; the local names and groups
    // further down are still tried.
    if (account.IsDomain) {
      logMessage(kLogWarning, stderr, "Use of domain accounts is not supported in filter {}",
                 ItemId);
      allMatched = false;
      break;
    }
    if (!account.IsLocal) continue;
    if (account.IsGroup) {
      if (!FilterFacts::isUidMemberOfGroupId(uid, static_cast<gid_t>(account.RelativeId))) {
        logMessage(kLogTrace, stdout,
                   "NOMATCH: User context filter {} does not match. User id {} is not a member "
                   "of group {}",
                   ItemId, uid, account.RelativeId);
        allMatched = false;
        break;
      }
      if (!IsAllRequired) {
        logMessage(kLogTrace, stdout,
                   "MATCH: User context filter {} matches for group id {} and user id {}", ItemId,
                   account.RelativeId, uid);
        return matchAnswer;
      }
    } else {
      // The uid is widened to the signed 64-bit type, so a negative RelativeId cannot wrap round
      // to a valid uid.
      if (account.RelativeId != static_cast<std::int64_t>(uid)) {
        logMessage(kLogTrace, stdout,
                   "NOMATCH: User context filter {} does not match. Relative id {} not equal to {}",
                   ItemId, account.RelativeId, uid);
        allMatched = false;
        break;
      }
      if (!IsAllRequired) {
        logMessage(kLogTrace, stdout,
                   "MATCH: User context filter {} matches for relative id {} and user id {}",
                   ItemId, account.RelativeId, uid);
        return matchAnswer;
      }
    }
  }

  // Lower-casing both sides makes Alice in the filter match the account alice. handleNomadUser
  // gets this form as well and relies on it, since it compares it with lower-cased preference
  // text.
  const auto userName = zv::unicodeLowercase(FilterFacts::userNameForUid(uid).value_or(""));
  for (const auto& name : specificLocalAccountNames) {
    logMessage(kLogTrace, stdout, "Processing '{}' against specific local account '{}'...",
               userName, name);
    if (zv::unicodeLowercase(name) == userName) {
      if (!IsAllRequired) {
        logMessage(kLogTrace, stdout,
                   "MATCH: User context filter {} user '{}' matches specific local account '{}'.",
                   ItemId, userName, name);
        return matchAnswer;
      }
    } else {
      // No break here: when one name is enough, the next may still match.
      allMatched = false;
      logMessage(kLogTrace, stdout,
                 "NOMATCH: User context filter {} user '{}' does not match specific local account "
                 "'{}'.",
                 ItemId, userName, name);
    }
  }

  for (const auto& group : specificLocalGroupNames) {
    // The group lookup is given the account name in its own case, not the lower-cased userName.
    const auto accountName = FilterFacts::userNameForUid(uid).value_or("");
    logMessage(kLogTrace, stdout, "Processing '{}' against specific local group '{}'...",
               accountName, group);
    const auto member = FilterFacts::isUserMemberOfGroupNamed(accountName, group);
    // An error means the lookup failed, as opposed to a false answer; it counts as a miss and ends
    // the loop.
    if (!member) {
      logMessage(kLogError, stderr, "{}", member.error());
      allMatched = false;
      break;
    }
    if (*member) {
      if (!IsAllRequired) {
        logMessage(kLogTrace, stdout,
                   "MATCH: User context filter {} user '{}' is member of group '{}'.", ItemId,
                   accountName, group);
        return matchAnswer;
      }
    } else {
      allMatched = false;
      logMessage(kLogTrace, stdout,
                 "NOMATCH: User context filter {} user '{}' is not a member of group '{}'.", ItemId,
                 accountName, group);
    }
  }

  const bool matched =
      userContextFilterGroupEntries.empty() ? allMatched : handleNomadUser(userName);
  if (matched) {
    logMessage(kLogTrace, stdout, "MATCH: User context filter {} matches for user id {}", ItemId,
               uid);
    return matchAnswer;
  }
  logMessage(kLogTrace, stdout, "NOMATCH: User context filter {} does not match for user id {}",
             ItemId, uid);
  return IsNegativeMatch;
}

// Compares the directory groups recorded in the user's preferences with the entries of the filter.
// The name must arrive lower-cased, and the caller asks only when there are entries: with none,
// the last line would answer true under IsAllRequired.
bool UserContextUnixFilterContract::handleNomadUser(const std::string& userName) const {
  const auto preferences = FilterFacts::userPreferences(userName, "com.trusourcelabs.NoMAD.plist");
  // Null both when there are no preferences and when they are not a dictionary, so one check
  // covers the two.
  const auto* dictionary =
      preferences ? preferences->as<platform::PlistValue::Dictionary>() : nullptr;
  if (dictionary == nullptr) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: User context filter {} user '{}' has no valid config data.", ItemId,
               userName);
    return false;
  }
  const auto text = [&](const char* key) {
    const auto* value = preferences->find(key);
    const auto* string = value ? value->as<std::string>() : nullptr;
    return string ? *string : std::string();
  };
  std::vector<std::string> groups;
  // Elements that are not strings are dropped, and a value that is no array leaves groups empty,
  // which ends in no match.
  if (const auto* list = preferences->find("Groups")) {
    if (const auto* array = list->as<platform::PlistValue::Array>())
      for (const auto& group : *array)
        if (const auto* name = group.as<std::string>())
          groups.push_back(zv::unicodeLowercase(*name));
  }
  const auto configUser = zv::unicodeLowercase(text("UserShortName"));
  // The groups count only if the preferences name the same user as the one being judged.
  if (configUser != userName || groups.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: User context filter {} user '{}' does not match config data user name "
               "'{}' and has no group data.",
               ItemId, userName, configUser);
    return false;
  }
  const auto domain = zv::unicodeLowercase(text("ADDomain"));
  // A dot marks a DNS name: corp.local is compared with domainDNSName, corp with
  // domainNetBIOSName.
  const bool dnsDomain = domain.find('.') != std::string::npos;
  logMessage(kLogTrace, stdout, "Processing user '{}\\{}'...", domain, userName);
  // An entry matches when any of the user's groups is its account; one entry matching is
  // enough unless every entry is required.
  for (const auto& entry : userContextFilterGroupEntries) {
    const auto& entryDomain = dnsDomain ? entry.domainDNSName : entry.domainNetBIOSName;
    bool entryMatches = false;
    if (entryDomain != domain) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: User context filter {} user '{}' domain '{}' does not match config "
                 "data domain '{}'.",
                 ItemId, userName, entryDomain, domain);
    } else {
      logMessage(kLogTrace, stdout, "Processing '{}' against domain '{}'...", entry.accountName,
                 domain);
      for (const auto& group : groups) {
        logMessage(kLogTrace, stdout, "Processing domain group '{}\\{}'...", domain, group);
        if (entry.accountName == group) {
          entryMatches = true;
          break;
        }
      }
      logMessage(kLogTrace, stdout, "{}: User context filter {} user '{}' {} domain group '{}'.",
                 entryMatches ? "MATCH" : "NOMATCH", ItemId, userName,
                 entryMatches ? "is member of" : "is not a member of", entry.accountName);
    }
    // Settles the result early: the first hit when one entry is enough, the first miss when all
    // are needed.
    if (entryMatches && !IsAllRequired) return true;
    if (!entryMatches && IsAllRequired) return false;
  }
  // Reached without an early return: under IsAllRequired no entry missed, so true; otherwise no
  // entry hit, so false.
  return IsAllRequired;
}

}  // namespace qel
