/*
 * Reads and writes the type and key list of one resource element; reads search for a child without
 * creating it, while setResourceType and resourceTypeKeys create it when needed.
 */
#include "base/server/events/ResourceElement.h"

namespace zv {

ResourceType ResourceElement::resourceType() const {
  const auto element = typeElement_ ? typeElement_ : element_.firstChildElement("resourceTypeGuid");
  if (!element) return ResourceType(Uuid::zero());
  return ResourceType::fromText(element->text()).value_or(ResourceType(Uuid::zero()));
}

void ResourceElement::setResourceType(const ResourceType& type) {
  // The handle is kept, so later calls skip the search by name.
  if (!typeElement_) typeElement_ = childElement("resourceTypeGuid");
  typeElement_->setText(type.description());
}

ResourceTypeKeys& ResourceElement::resourceTypeKeys() {
  if (!resourceTypeKeys_) resourceTypeKeys_.emplace(childElement("resourceTypeKeys"));
  return *resourceTypeKeys_;
}

}  // namespace zv
