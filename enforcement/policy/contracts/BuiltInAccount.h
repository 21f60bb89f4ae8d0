#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/xml/XmlNode.h"

namespace qel {

// A well-known account or group named by its kind and relative id (a local user or group id),
// as the file-owner and user-context filters and the provisioned groups list them.
struct BuiltInAccount {
  bool IsDomain = false;
  bool IsGroup = false;
  bool IsLocal = false;
  std::int64_t RelativeId = 0;

  // One account from every child of the list element that has exactly four child nodes, read
  // by position: the three flags (true only for "true") and the relative id, read leniently.
  // Other children are skipped with the warning "Unknown built-in account <xml>"; no list
  // element gives no accounts.
  static std::vector<BuiltInAccount> getBuiltInAccountsFromXMLNode(
      const std::optional<zv::XmlNode>& list);

  friend bool operator==(const BuiltInAccount&, const BuiltInAccount&) = default;
};

}  // namespace qel
