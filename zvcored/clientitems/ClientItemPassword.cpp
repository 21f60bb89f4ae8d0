/*
 * Renders the record as a title line followed by its properties' text, with the id in lower case.
 */
#include "zvcored/clientitems/ClientItemPassword.h"

#include "base/config/util/StringHelpers.h"

namespace zv {

std::string ClientItemPassword::description() const {
  PropertiesDescription properties;
  properties.add("guid", guid.lowercaseString()).add("lastModified", std::to_string(lastModified));
  return "Client Item Password\n" + properties.text();
}

}  // namespace zv
