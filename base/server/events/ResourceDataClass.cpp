/*
 * Appends rows and filters to one element, so call order is document order.
 */
#include "base/server/events/ResourceDataClass.h"

namespace zv {

ResourceDataClassRow ResourceDataClass::addRow() {
  return ResourceDataClassRow(element_.appendElement("row"));
}

// Without a value the filter element is still added, with no text set.
XmlElement ResourceDataClass::addFilter(const std::optional<std::string>& value) {
  auto filter = element_.appendElement("filter");
  if (value) filter.setText(*value);
  return filter;
}

void ResourceDataClass::setIsAdditive(bool value) {
  element_.setAttribute("isAdditive", value ? "true" : "false");
}

}  // namespace zv
