/*
 * Renders an id still awaited from the server as text, guid in lowercase and time as raw
 * milliseconds.
 */
#include "zvcored/clientitems/ClientItemUnknown.h"

#include "base/config/util/StringHelpers.h"

namespace zv {

std::string ClientItemUnknown::description() const {
  PropertiesDescription properties;
  properties.add("guid", guid.lowercaseString())
      .add("lastRequested", std::to_string(lastRequested));
  return "Client Item Unknown\n" + properties.text();
}

}  // namespace zv
