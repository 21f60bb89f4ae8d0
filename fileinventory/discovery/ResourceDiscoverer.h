#pragma once

#include <optional>
#include <string>

#include "base/xml/XmlElement.h"

namespace zv::fileinventory {

// Answers one resource discovery of its kind: turns the discoverer element the command built
// (the job's "guid" and the wanted resources) into the XML text of an inventory event body, or
// nothing when it cannot build one (it logs why).
class ResourceDiscoverer {
 public:
  virtual ~ResourceDiscoverer() = default;
  virtual std::optional<std::string> buildDiscoveryXml(const XmlElement& discoverer) = 0;
};

}  // namespace zv::fileinventory
