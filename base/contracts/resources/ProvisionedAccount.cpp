/*
 * Reads the accounts of a member list and decides whether a given account name belongs to one of
 * them. The constructor settles how a name will be compared, by compiling a pattern or leaving the
 * regex empty, and matches follows that choice on each call.
 */
#include "base/contracts/resources/ProvisionedAccount.h"

#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

namespace {

std::optional<ProvisionedAccount> provisionedAccount(const XmlNode& entry) {
  const auto parts = childNodes(entry);
  // One or two children are allowed, and parts[0] is read only after the empty case is excluded.
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  auto name = nodeText(parts[0]);
  if (!name) return std::nullopt;
  // A name alone gets identifier 0, which afterwards cannot be told from a written 0.
  if (parts.size() == 1) return ProvisionedAccount(std::move(*name), 0);
  const auto relativeId = nodeIntegerValue(parts[1]);
  if (!relativeId) return std::nullopt;
  return ProvisionedAccount(std::move(*name), *relativeId);
}

}  // namespace

ProvisionedAccount::ProvisionedAccount(std::string accountName, std::int64_t relativeId)
    : accountName_(std::move(accountName)), relativeId_(relativeId) {
  // "(adm)" is compiled and then matches "sysadmin", while "adm" stays a plain name that matches
  // only "adm".
  if (!accountName_.starts_with('(')) return;
  auto regex = ServerRegex::compile(accountName_, {});
  if (!regex) {
    contractLogger().error("Encountered invalid regular expression \"{}\" - {}", accountName_,
                           regex.error());
    // The regex stays empty, so matches falls back to comparing the whole text literally.
    return;
  }
  accountNameRegex_ = std::move(*regex);
}

std::vector<ProvisionedAccount> ProvisionedAccount::array(const XmlNode& list) {
  std::vector<ProvisionedAccount> accounts;
  for (const auto& entry : childNodes(list)) {
    if (auto parsed = provisionedAccount(entry)) {
      accounts.push_back(std::move(*parsed));
    } else {
      contractLogger().error("Invalid ProvisionedAccount element:\n{}", entry.serialize());
    }
  }
  return accounts;
}

bool ProvisionedAccount::matches(const std::string& name) const {
  if (!accountNameRegex_) return name == accountName_;
  const auto found = accountNameRegex_->findsMatch(name);
  if (!found) {
    contractLogger().error("Regular expression \"{}\" could not be matched against \"{}\" - {}",
                           accountName_, name, found.error().description);
    // A search that timed out or failed counts as no match; the caller sees the same false, and
    // only the log tells them apart.
    return false;
  }
  return *found;
}

}  // namespace zv
