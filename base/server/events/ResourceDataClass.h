#pragma once

#include <optional>
#include <string>

#include "base/server/events/ResourceDataClassRow.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// One "dataClass" of a resource: its rows and filters in the order added.
class ResourceDataClass : public XMLElementAttachable {
 public:
  explicit ResourceDataClass(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  ResourceDataClassRow addRow();
  XmlElement addFilter(const std::optional<std::string>& value = std::nullopt);
  bool isAdditive() const { return element_.attribute("isAdditive") == "true"; }
  void setIsAdditive(bool value);
  // Every child node: rows and filters alike.
  size_t rowCount() const { return element_.childNodeCount(); }
};

}  // namespace zv
