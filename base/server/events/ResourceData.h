#pragma once

#include <optional>

#include "base/server/events/ResourceAssociationsCollection.h"
#include "base/server/events/ResourceDataClasses.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// The "resourceData" of a resource item: its relations and its data classes, each made on first
// use.
class ResourceData : public XMLElementAttachable {
 public:
  explicit ResourceData(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  ResourceAssociationsCollection& parentResourceAssociations();
  ResourceAssociationsCollection& childResourceAssociations();
  ResourceDataClasses& dataClasses();

 private:
  std::optional<ResourceAssociationsCollection> parentResourceAssociations_;
  std::optional<ResourceAssociationsCollection> childResourceAssociations_;
  std::optional<ResourceDataClasses> dataClasses_;
};

}  // namespace zv
