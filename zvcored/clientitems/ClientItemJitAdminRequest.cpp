/*
 * Renders the request as a title followed by its two ids, both in lowercase, unlike the digest's
 * description, which uses uuidString().
 */
#include "zvcored/clientitems/ClientItemJitAdminRequest.h"

#include "base/config/util/StringHelpers.h"

namespace zv {

std::string ClientItemJitAdminRequest::description() const {
  PropertiesDescription properties;
  properties.add("policyId", policyId.lowercaseString())
      .add("actionId", actionId.lowercaseString());
  return "Client Item JIT Admin Request\n" + properties.text();
}

}  // namespace zv
