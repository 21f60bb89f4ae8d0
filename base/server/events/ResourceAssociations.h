#pragma once

#include "base/config/util/Uuid.h"
#include "base/server/events/EventXMLElementMap.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The relations of one kind from a resource to others, each pointing at its target by GUID or
// by resource reference; one element per target GUID and per target reference.
class ResourceAssociations : public XMLElementAttachable {
 public:
  explicit ResourceAssociations(XmlElement element)
      : XMLElementAttachable(element),
        byGuid_(element, "resourceAssociation", "resourceGuid"),
        byReference_(element, "resourceAssociation", "resourceReference") {}

  XmlElement addAssociation(const Uuid& childId) { return byGuid_.child(childId); }
  void removeAssociation(const Uuid& childId) { byGuid_.removeChild(childId); }
  XmlElement addAssociation(int ref) { return byReference_.child(ref); }
  void removeAssociation(int ref) { byReference_.removeChild(ref); }

 private:
  EventXMLElementMap<Uuid> byGuid_;
  EventXMLElementMap<int> byReference_;
};

}  // namespace zv
