#pragma once

#include <cstdint>
#include <vector>

#include "base/xml/XmlNode.h"

namespace zv {

// A well-known account or group named by its kind and relative identifier.
struct BuiltinAccount {
  bool isDomain = false;
  bool isGroup = false;
  bool isLocal = false;
  std::int64_t relativeId = 0;

  // The accounts of a list element: each child has exactly four child nodes, the three flags
  // ("true" or "false") and the relative identifier, read by position. A malformed entry is
  // logged with its XML and left out.
  static std::vector<BuiltinAccount> array(const XmlNode& list);

  friend bool operator==(const BuiltinAccount&, const BuiltinAccount&) = default;
};

}  // namespace zv
