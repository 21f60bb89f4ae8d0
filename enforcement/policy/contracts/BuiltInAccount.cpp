/*
 * Turns the children of an XML list element into account records by position, so one malformed
 * child costs only its own entry and the rest still load.
 */
#include "enforcement/policy/contracts/BuiltInAccount.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

std::vector<BuiltInAccount> BuiltInAccount::getBuiltInAccountsFromXMLNode(
    const std::optional<zv::XmlNode>& list) {
  std::vector<BuiltInAccount> accounts;
  if (!list) return accounts;
  for (const auto& child : zv::childNodes(*list)) {
    const auto fields = zv::childNodes(child);
    // The exact count is what makes the fixed indexes 0 to 3 below valid.
    if (fields.size() != 4) {
      logMessage(kLogWarning, stderr, "Unknown built-in account {}", child.serialize());
      continue;
    }
    // A field without text reads as "", which gives a false flag or the id 0 instead of dropping
    // the account.
    const auto text = [&](size_t index) { return zv::nodeText(fields[index]).value_or(""); };
    accounts.push_back(BuiltInAccount{text(0) == "true", text(1) == "true", text(2) == "true",
                                      lenientInteger(text(3))});
  }
  return accounts;
}

}  // namespace qel
