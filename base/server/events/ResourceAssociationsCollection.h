#pragma once

#include "base/config/util/Uuid.h"
#include "base/server/events/EventXMLElementMap.h"
#include "base/server/events/ResourceAssociations.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The parent or the child relations of a resource, grouped by the GUID of their kind.
class ResourceAssociationsCollection : public XMLElementAttachable {
 public:
  explicit ResourceAssociationsCollection(XmlElement element)
      : XMLElementAttachable(element), kinds_(element, "resourceAssociations", "guid") {}

  // A new view over the relations of that kind, found or made.
  ResourceAssociations operator[](const Uuid& kind) {
    return kinds_.child<ResourceAssociations>(kind);
  }

 private:
  EventXMLElementMap<Uuid> kinds_;
};

}  // namespace zv
