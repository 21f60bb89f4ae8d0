/*
 * Sets, replaces or removes one attribute on a libxml2 element, found by its name as written.
 * Replacing removes the old attribute first, so the new one goes to the end of the element's
 * attributes.
 */
#include "base/contracts/xml/XmlAttributes.h"

#include <libxml/tree.h>

#include "base/xml/XmlChars.h"

namespace zv {

namespace {

xmlAttr* findAttribute(const XmlNode& element, std::string_view name) {
  for (xmlAttr* attribute = element.handle()->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (XmlNode(reinterpret_cast<xmlNode*>(attribute)).qualifiedName() == name) return attribute;
  }
  return nullptr;
}

}  // namespace

void setAttribute(const XmlNode& element, std::string_view name,
                  const std::optional<std::string>& value) {
  // Only element nodes have the `properties` list that findAttribute walks.
  if (!element.isElement()) return;
  if (xmlAttr* existing = findAttribute(element, name)) xmlRemoveProp(existing);
  if (!value) return;

  const std::string qualified(name);
  const auto colon = qualified.find(':');
  if (colon != std::string::npos) {
    const std::string prefix = qualified.substr(0, colon);
    const std::string local = qualified.substr(colon + 1);
    if (xmlNs* ns = xmlSearchNs(element.handle()->doc, element.handle(), xmlChars(prefix))) {
      xmlSetNsProp(element.handle(), ns, xmlChars(local), xmlChars(*value));
      return;
    }
  }
  // A prefix that is not in scope also ends here, and the attribute keeps its full written name
  // without a namespace.
  xmlSetProp(element.handle(), xmlChars(qualified), xmlChars(*value));
}

}  // namespace zv
