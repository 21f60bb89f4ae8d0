#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlNode.h"

namespace qel {

// A directory group a user-context filter names, every text lower-cased.
struct UserContextFilterGroupEntry {
  std::string accountName;
  std::string domainDNSName;
  std::string domainNetBIOSName;
  std::string sid;

  // One entry from every child of the list element with exactly four children, by position;
  // others are skipped with the warning "Unknown user context filter group entry - '<xml>'.".
  static std::vector<UserContextFilterGroupEntry> getUserContextFilterGroupEntryFromXMLNode(
      const std::optional<zv::XmlNode>& list);

  friend bool operator==(const UserContextFilterGroupEntry&,
                         const UserContextFilterGroupEntry&) = default;
};

}  // namespace qel
