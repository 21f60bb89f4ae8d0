/*
 * Turns the children of an XML list into group entries for a user-context filter, in document
 * order. A missing list gives no entries, and a field without text becomes an empty string.
 * Lower-casing while reading lets the filter later compare the fields with plain string equality.
 */
#include "enforcement/policy/filters/UserContextFilterGroupEntry.h"

#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

std::vector<UserContextFilterGroupEntry>
UserContextFilterGroupEntry::getUserContextFilterGroupEntryFromXMLNode(
    const std::optional<zv::XmlNode>& list) {
  std::vector<UserContextFilterGroupEntry> entries;
  if (!list) return entries;
  for (const auto& child : zv::childNodes(*list)) {
    const auto fields = zv::childNodes(child);
    if (fields.size() != 4) {
      logMessage(kLogWarning, stderr, "Unknown user context filter group entry - '{}'.",
                 child.serialize());
      continue;
    }
    const auto text = [&](size_t index) {
      return zv::unicodeLowercase(zv::nodeText(fields[index]).value_or(""));
    };
    entries.push_back({text(0), text(1), text(2), text(3)});
  }
  return entries;
}

}  // namespace qel
