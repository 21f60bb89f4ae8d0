#pragma once

#include <optional>
#include <string_view>

#include "base/config/util/Uuid.h"

namespace zv::fileinventory {

// Which discoverer of the agent answers a resource discovery, by the GUID the server names.
struct ResourceDiscovererType {
  Uuid rawValue;

  explicit ResourceDiscovererType(const Uuid& value) : rawValue(value) {}
  // Plain UUID text only (no braces); nothing for any other text.
  static std::optional<ResourceDiscovererType> fromText(std::string_view text);

  // Files found by their hashes: FileResourceDiscoverer.
  static const ResourceDiscovererType& file();

  friend bool operator==(const ResourceDiscovererType&, const ResourceDiscovererType&) = default;
};

}  // namespace zv::fileinventory
