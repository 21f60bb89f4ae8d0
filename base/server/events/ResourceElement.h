#pragma once

#include <optional>

#include "base/server/events/ResourceType.h"
#include "base/server/events/ResourceTypeKeys.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The "resource" element of a resource item: its type and its key types.
class ResourceElement : public XMLElementAttachable {
 public:
  explicit ResourceElement(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  // The all-zero GUID when the type is missing or no GUID.
  ResourceType resourceType() const;
  void setResourceType(const ResourceType& type);
  ResourceTypeKeys& resourceTypeKeys();

 private:
  std::optional<XmlElement> typeElement_;
  std::optional<ResourceTypeKeys> resourceTypeKeys_;
};

}  // namespace zv
