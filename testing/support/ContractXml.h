#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// An item's XML as the server's authors write it: the contract element in the client items'
// namespaces (arrays as "a:"), its id, a name made of its type and id, then the body.
std::string contractXml(std::string_view type, std::string_view id, std::string_view body);

}  // namespace testing_support
