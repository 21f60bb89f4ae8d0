#pragma once

#include <string>
#include <string_view>

#include "base/contracts/DataContract.h"

namespace devserver {

// The agent data-contract namespace followed by the suffix ("ClientItems/:ClientItem2"), from
// the base the agent itself uses, so that the two always agree. The server does not link the
// agent's libraries, so it joins the parts itself.
inline std::string agentNamespace(std::string_view suffix) {
  return std::string(zv::kDataContractNamespaceBase) + "/dc/Agent/" + std::string(suffix);
}

}  // namespace devserver
