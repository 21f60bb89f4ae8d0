#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlNode.h"

namespace qel {

// An account the server provisions, as a provisioned group lists its members.
struct QELProvisionedAccount {
  std::string accountName;
  std::int64_t relativeId = 0;

  // From an element of two child nodes, by position: the name, then the relative id read
  // leniently.
  static QELProvisionedAccount initFromXmlElement(const zv::XmlNode& element);
  // One account from every child of the list element with exactly two child nodes; others are
  // skipped with the warning "Unknown provisioned account '<xml>'.". No element gives none.
  static std::vector<QELProvisionedAccount> getProvisionedAccountsFromXMLNode(
      const std::optional<zv::XmlNode>& list);

  friend bool operator==(const QELProvisionedAccount&, const QELProvisionedAccount&) = default;
};

}  // namespace qel
