#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlNode.h"

namespace qel {

// A group an identity-provider filter names, by id and name, both lower-cased.
struct JamfConnectGroupIdAndName {
  std::string groupId;
  std::string name;

  // One entry from every child of the list element with exactly two children, by position;
  // others are skipped with a debug line.
  static std::vector<JamfConnectGroupIdAndName> getJamfConnectGroupIdAndNameFromXMLNode(
      const std::optional<zv::XmlNode>& list);

  friend bool operator==(const JamfConnectGroupIdAndName&,
                         const JamfConnectGroupIdAndName&) = default;
};

}  // namespace qel
