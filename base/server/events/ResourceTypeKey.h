#pragma once

#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// One "resourceTypeKey" of a resource: a key type by which the server identifies the resource.
class ResourceTypeKey : public XMLElementAttachable {
 public:
  explicit ResourceTypeKey(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  bool create() const { return create_; }
  // True also writes create="true"; false changes only this view.
  void setCreate(bool value);

 private:
  bool create_ = false;
};

}  // namespace zv
