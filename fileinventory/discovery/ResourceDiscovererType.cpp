/*
 * Turns UUID text into a discoverer id, or into nothing when it does not parse, and keeps the one
 * known id in a static built on first use.
 */
#include "fileinventory/discovery/ResourceDiscovererType.h"

namespace zv::fileinventory {

std::optional<ResourceDiscovererType> ResourceDiscovererType::fromText(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return ResourceDiscovererType(*uuid);
}

const ResourceDiscovererType& ResourceDiscovererType::file() {
  static const ResourceDiscovererType value(uuidLiteral("0120439E-2FFB-422E-BBDB-F3E668534788"));
  return value;
}

}  // namespace zv::fileinventory
