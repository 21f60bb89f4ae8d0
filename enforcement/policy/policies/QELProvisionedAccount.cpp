/*
 * Turns the XML list of a provisioned group into account values: the list reader filters children
 * by shape, the element reader takes fields by position.
 */
#include "enforcement/policy/policies/QELProvisionedAccount.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

QELProvisionedAccount QELProvisionedAccount::initFromXmlElement(const zv::XmlNode& element) {
  const auto fields = zv::childNodes(element);
  QELProvisionedAccount account;
  // Element names are not looked at. Without fields the account keeps an empty name and id 0.
  if (!fields.empty()) account.accountName = zv::nodeText(fields[0]).value_or("");
  if (fields.size() > 1) account.relativeId = lenientInteger(zv::nodeText(fields[1]).value_or(""));
  return account;
}

std::vector<QELProvisionedAccount> QELProvisionedAccount::getProvisionedAccountsFromXMLNode(
    const std::optional<zv::XmlNode>& list) {
  std::vector<QELProvisionedAccount> accounts;
  if (!list) return accounts;
  for (const auto& child : zv::childNodes(*list)) {
    // The count is checked here because initFromXmlElement takes any number of fields and would
    // silently ignore a third.
    if (zv::childNodes(child).size() != 2) {
      logMessage(kLogWarning, stderr, "Unknown provisioned account '{}'.", child.serialize());
      continue;
    }
    accounts.push_back(initFromXmlElement(child));
  }
  return accounts;
}

}  // namespace qel
