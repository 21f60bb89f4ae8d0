/*
 * Finds a child by name or appends it.
 */
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

XmlElement XMLElementAttachable::childElement(std::string_view name) const {
  if (auto existing = element_.firstChildElement(name)) return *existing;
  // Appending needs a non-const handle; the copy still refers to the same element.
  auto parent = element_;
  return parent.appendElement(name);
}

}  // namespace zv
