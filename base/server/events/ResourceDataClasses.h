#pragma once

#include "base/server/events/DataClass.h"
#include "base/server/events/EventXMLElementMap.h"
#include "base/server/events/ResourceDataClass.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The "dataClasses" of a resource: at most one "dataClass" per class.
class ResourceDataClasses : public XMLElementAttachable {
 public:
  explicit ResourceDataClasses(XmlElement element)
      : XMLElementAttachable(element), classes_(element, "dataClass", "guid") {}

  // The element of that class, found or made.
  ResourceDataClass operator[](const DataClass& dataClass) {
    return classes_.child<ResourceDataClass>(dataClass);
  }

 private:
  EventXMLElementMap<DataClass> classes_;
};

}  // namespace zv
