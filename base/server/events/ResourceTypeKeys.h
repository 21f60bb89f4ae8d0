#pragma once

#include "base/server/events/EventXMLElementMap.h"
#include "base/server/events/ResourceTypeKey.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The "resourceTypeKeys" of a resource: at most one "resourceTypeKey" per key type.
class ResourceTypeKeys : public XMLElementAttachable {
 public:
  explicit ResourceTypeKeys(XmlElement element)
      : XMLElementAttachable(element), keys_(element, "resourceTypeKey", "guid") {}

  // The key element of that type, found or made.
  ResourceTypeKey operator[](const ResourceType& type) {
    return keys_.child<ResourceTypeKey>(type);
  }

 private:
  EventXMLElementMap<ResourceType> keys_;
};

}  // namespace zv
