/*
 * Walks an element tree one level per path name, ignoring prefixes and namespaces.
 */
#include "base/xml/XmlReaderByPath.h"

namespace zv {

std::vector<XmlNode> XmlReaderByPath::elements(const XmlNode& from, const Path& path) {
  // An empty path returns the starting node itself.
  std::vector<XmlNode> current{from};
  for (const auto name : path) {
    std::vector<XmlNode> next;
    for (const auto& node : current) {
      // Parents are visited in order and their children appended in order, which keeps each level
      // in document order.
      for (const auto& child : node.childElements(name)) next.push_back(child);
    }
    current = std::move(next);
  }
  return current;
}

std::vector<XmlNode> XmlReaderByPath::elements(const XmlDocument& document, const Path& path) {
  const auto root = document.rootElement();
  if (!root || path.empty() || root->localName() != path.front()) return {};
  // The root has used up the first name: for a/b/c the walk starts at a with b/c, and for a alone
  // it returns the root.
  return elements(*root, Path(path.begin() + 1, path.end()));
}

std::optional<XmlNode> XmlReaderByPath::uniqueElement(const XmlNode& from, const Path& path) {
  auto found = elements(from, path);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<std::string> XmlReaderByPath::uniqueText(const XmlNode& from, const Path& path) {
  const auto element = uniqueElement(from, path);
  if (!element) return std::nullopt;
  return element->directText();
}

}  // namespace zv
