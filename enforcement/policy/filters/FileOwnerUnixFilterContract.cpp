/*
 * Matches a file by its numeric owner and group ids. XML reading fills two account lists;
 * doesFilterApply compares the uid with the first, then the gid with the second, and the first hit
 * decides. launchKeys turns the same lists into strings such as "u501" and "g20", and ownersOf
 * writes a file's ids in that form, so the two must change together. Where a lookup could not
 * stand in for the full check, launchKeys returns nullopt instead of keys.
 */
#include "enforcement/policy/filters/FileOwnerUnixFilterContract.h"

#include <tuple>

#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class FileOwnerUnixFilterContractType final : public ContractTypeOf<FileOwnerUnixFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsNegativeMatch = xml.booleanValue("IsNegativeMatch");
    filter.OwnerAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("OwnerAccounts"));
    filter.GroupAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("GroupAccounts"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& FileOwnerUnixFilterContract::type() {
  static const FileOwnerUnixFilterContractType type;
  return type;
}

namespace {

// An owner that cannot be read is reported by each filter that asks.
std::optional<std::vector<std::string>> ownersOf(QELProcInfo& subject) {
  // Without a file there is no id to look up, and doesFilterApply returns false as well.
  if (!subject.fileInfo) return std::vector<std::string>{};
  const auto owner = FilterFacts::ownershipOf(subject.fileInfo);
  if (!owner) return std::nullopt;
  // Read at every launch that reaches an owner filter: built without a format string.
  return std::vector<std::string>{'u' + std::to_string(owner->uid),
                                  'g' + std::to_string(owner->gid)};
}

}  // namespace

// Accounts the filter warns about, and negative matches, leave it to be asked.
std::optional<LaunchKeys> FileOwnerUnixFilterContract::launchKeys() const {
  // Holds for negative matches too, since doesFilterApply returns false for two empty lists before
  // it looks at IsNegativeMatch.
  if (OwnerAccounts.empty() && GroupAccounts.empty()) return LaunchKeys::never();
  if (IsNegativeMatch) return std::nullopt;
  LaunchKeys keys{.reader = ownersOf};
  // Pairs each list with the kind of account it may hold and the letter its keys start with. The
  // letter keeps user 20 ("u20") and group 20 ("g20") apart, as both end up in one key list.
  for (const auto& [accounts, groups, prefix] :
       {std::tuple(&OwnerAccounts, false, 'u'), std::tuple(&GroupAccounts, true, 'g')}) {
    for (const auto& account : *accounts) {
      if (account.IsDomain) return std::nullopt;
      // Skipped without a word, just as doesFilterApply does, so leaving the account out of the
      // keys changes no answer.
      if (!account.IsLocal) continue;
      // A group among the owners, or a user among the groups, makes doesFilterApply log a warning
      // that a lookup would lose.
      if (account.IsGroup != groups) return std::nullopt;
      keys.keys.push_back(fmt::format("{}{}", prefix, account.RelativeId));
    }
  }
  return keys;
}

bool FileOwnerUnixFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                  bool toParentProcess) const {
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  // Must precede the negative-match results below: a negative filter with no accounts would
  // otherwise match every file.
  if (OwnerAccounts.empty() && GroupAccounts.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: File owner filter {} does not match. No Group or Owner accounts "
               "specified.",
               ItemId);
    return false;
  }
  const auto owner = FilterFacts::ownershipOf(subject->fileInfo);
  if (!owner) {
    logMessage(kLogError, stderr, "NOMATCH: File owner filter {} cannot read the owner of {}",
               ItemId, subject.file()->path());
    // An unreadable owner counts as none of the listed accounts: false for a normal filter, true
    // for a negative one.
    return IsNegativeMatch;
  }
  for (const auto& account : OwnerAccounts) {
    if (account.IsDomain) {
      logMessage(kLogWarning, stderr, "Use of domain accounts is not supported for filter {}",
                 ItemId);
      // Ends the owner list only. Owner accounts after the domain account are not compared, but
      // the group list below still is.
      break;
    }
    if (!account.IsLocal) continue;
    if (account.IsGroup) {
      logMessage(kLogWarning, stderr,
                 "Ignoring use of group {} for user owner matching in filter {}",
                 account.RelativeId, ItemId);
      continue;
    }
    if (account.RelativeId == static_cast<std::int64_t>(owner->uid)) {
      logMessage(kLogTrace, stdout,
                 "MATCH: File owner filter {} matches for owner {} and file owner {}", ItemId,
                 account.RelativeId, owner->uid);
      // The first equal id settles the filter, so the group list is not consulted after an owner
      // hit.
      return !IsNegativeMatch;
    }
    logMessage(kLogTrace, stdout,
               "NOMATCH: File owner filter {} does not match. Owner {} not equal to file owner {}",
               ItemId, account.RelativeId, owner->uid);
  }
  // Follows the rules of the owner loop with the kinds swapped: here a user account is the one
  // passed over with a warning, and the gid is compared.
  for (const auto& account : GroupAccounts) {
    if (account.IsDomain) {
      logMessage(kLogWarning, stderr, "Use of domain accounts is not supported for filter {}",
                 ItemId);
      break;
    }
    if (!account.IsLocal) continue;
    if (!account.IsGroup) {
      logMessage(kLogWarning, stderr,
                 "Ignoring use of user {} for group owner matching in filter {}",
                 account.RelativeId, ItemId);
      continue;
    }
    if (account.RelativeId == static_cast<std::int64_t>(owner->gid)) {
      logMessage(kLogTrace, stdout,
                 "MATCH: File owner filter {} matches for group {} and file group {}", ItemId,
                 account.RelativeId, owner->gid);
      return !IsNegativeMatch;
    }
    logMessage(kLogTrace, stdout,
               "NOMATCH: File owner filter {} does not match. Group {} not equal to file group {}",
               ItemId, account.RelativeId, owner->gid);
  }
  logMessage(kLogTrace, stdout,
             "NOMATCH: File owner filter {} does not match the file owner: {} or group: {}", ItemId,
             owner->uid, owner->gid);
  // Reached when neither list held the file's ids, which is what a negative filter looks for.
  return IsNegativeMatch;
}

}  // namespace qel
