#pragma once

#include <optional>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/server/events/ResourceType.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// One "row" of a data class. Builders append their own column elements to `element()`; the
// two reference columns are made here.
class ResourceDataClassRow : public XMLElementAttachable {
 public:
  explicit ResourceDataClassRow(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  // A "resourceRef" column pointing at the resource with that reference; nothing for 0, which
  // is never the reference of a resource.
  std::optional<XmlElement> addResourceRef(std::string_view name, int ref);
  XmlElement addResourceTypeKey(std::string_view name, const Uuid& typeKey,
                                const ResourceType& type, bool create);
};

}  // namespace zv
