/*
 * Keeps the create flag in the view and writes its attribute only for true.
 */
#include "base/server/events/ResourceTypeKey.h"

namespace zv {

void ResourceTypeKey::setCreate(bool value) {
  create_ = value;
  if (value) element_.setAttribute("create", "true");
}

}  // namespace zv
