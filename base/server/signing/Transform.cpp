/*
 * Renders a transform as XML, either as a new element or into one the caller has appended.
 */
#include "base/server/signing/Transform.h"

namespace zv {

XmlElement Transform::xmlElement() const {
  auto element = XmlElement::create("Transform");
  writeInto(element);
  return element;
}

void Transform::writeInto(XmlElement element) const {
  if (!algorithm().empty()) element.setAttribute("Algorithm", algorithm());
  if (!innerXml()) return;
  // Copies leave the stored nodes in place for another rendering.
  for (const auto& node : *innerXml()) element.appendCopy(node);
}

}  // namespace zv
