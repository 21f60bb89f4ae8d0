/*
 * Turns the children of a policy's XML list into lower-cased id and name pairs, ready for exact
 * comparison with group names lower-cased the same way.
 */
#include "enforcement/policy/filters/JamfConnectGroupIdAndName.h"

#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

std::vector<JamfConnectGroupIdAndName>
JamfConnectGroupIdAndName::getJamfConnectGroupIdAndNameFromXMLNode(
    const std::optional<zv::XmlNode>& list) {
  std::vector<JamfConnectGroupIdAndName> entries;
  if (!list) return entries;
  for (const auto& child : zv::childNodes(*list)) {
    const auto fields = zv::childNodes(child);
    if (fields.size() != 2) {
      XmlBasedContract::log().debug("Unknown Jamf Connect groupId and name entry - '{}'.",
                                    child.serialize());
      continue;
    }
    // The first child is the id and the second the name, whatever their tags. One without text
    // becomes an empty string and the entry is kept.
    entries.push_back({zv::unicodeLowercase(zv::nodeText(fields[0]).value_or("")),
                       zv::unicodeLowercase(zv::nodeText(fields[1]).value_or(""))});
  }
  return entries;
}

}  // namespace qel
