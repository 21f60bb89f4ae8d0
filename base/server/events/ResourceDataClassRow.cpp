/*
 * Appends the two kinds of reference column to a row, each call adding a new element even for a
 * column name already used.
 */
#include "base/server/events/ResourceDataClassRow.h"

#include <string>

namespace zv {

std::optional<XmlElement> ResourceDataClassRow::addResourceRef(std::string_view name, int ref) {
  if (ref == 0) return std::nullopt;
  auto column = element_.appendElement("resourceRef");
  column.setAttribute("col", name);
  column.setAttribute("ref", std::to_string(ref));
  return column;
}

XmlElement ResourceDataClassRow::addResourceTypeKey(std::string_view name, const Uuid& typeKey,
                                                    const ResourceType& type, bool create) {
  auto column = element_.appendElement("resourceTypeKey");
  column.setAttribute("col", name);
  column.setAttribute("guid", typeKey.uuidString());
  column.setAttribute("resourceTypeGuid", type.description());
  // Written only when true: for false the attribute is absent, not "false".
  if (create) column.setAttribute("create", "true");
  return column;
}

}  // namespace zv
