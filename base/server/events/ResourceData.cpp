/*
 * Hands out the views over the children of a resource's data, each built at first call and then
 * kept.
 */
#include "base/server/events/ResourceData.h"

namespace zv {

ResourceAssociationsCollection& ResourceData::parentResourceAssociations() {
  // Building it again would lose the children its map remembers and invalidate references already
  // handed out.
  if (!parentResourceAssociations_)
    parentResourceAssociations_.emplace(childElement("parentResourceAssociations"));
  return *parentResourceAssociations_;
}

ResourceAssociationsCollection& ResourceData::childResourceAssociations() {
  if (!childResourceAssociations_)
    childResourceAssociations_.emplace(childElement("childResourceAssociations"));
  return *childResourceAssociations_;
}

ResourceDataClasses& ResourceData::dataClasses() {
  if (!dataClasses_) dataClasses_.emplace(childElement("dataClasses"));
  return *dataClasses_;
}

}  // namespace zv
