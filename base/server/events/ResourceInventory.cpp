/*
 * Maps the parts of a resource item to child elements and one attribute. Reads go through textOf
 * and leave the XML as it is; writes go through writeText, which finds or appends the child and
 * keeps its handle for later calls.
 */
#include "base/server/events/ResourceInventory.h"

#include <charconv>

namespace zv {

ResourceElement& ResourceInventory::resource() {
  if (!resource_) resource_.emplace(childElement("resource"));
  return *resource_;
}

ResourceData& ResourceInventory::resourceData() {
  if (!resourceData_) resourceData_.emplace(childElement("resourceData"));
  return *resourceData_;
}

std::string ResourceInventory::textOf(const std::optional<XmlElement>& cached,
                                      std::string_view name) const {
  // A read through an empty cache searches again each time, because this const method does not
  // store what it finds.
  const auto element = cached ? cached : element_.firstChildElement(name);
  return element ? element->text() : std::string();
}

void ResourceInventory::writeText(std::optional<XmlElement>& cached, std::string_view name,
                                  std::string_view value) {
  if (!cached) cached = childElement(name);
  cached->setText(value);
}

Uuid ResourceInventory::parentFolderId() const {
  return Uuid::parse(textOf(parentFolderElement_, "parentFolderGuid")).value_or(Uuid::zero());
}

void ResourceInventory::setParentFolderId(const Uuid& value) {
  writeText(parentFolderElement_, "parentFolderGuid", value.uuidString());
}

int ResourceInventory::resourceRef() const {
  const auto text = element_.attribute("ref");
  if (!text) return -1;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number must fill the whole text: "12" gives 12, while "12x" stops before the end and gives
  // -1, as does a value too large for int.
  if (error != std::errc() || end != text->data() + text->size()) return -1;
  return value;
}

void ResourceInventory::setResourceRef(int value) {
  element_.setAttribute("ref", std::to_string(value));
}

}  // namespace zv
