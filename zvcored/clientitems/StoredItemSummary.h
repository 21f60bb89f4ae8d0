#pragma once

#include "base/server/records/ClientItemSummary.h"
#include "zvcored/clientitems/ClientItem.h"

namespace zv {

// The summary of a stored item that crosses XPC: its id, the name its XML gives ("Unknown"
// when it has none or the XML cannot be read), its stored time and the given status.
ClientItemSummary clientItemSummary(const ClientItem& item, ClientItemSummary::Status status);

}  // namespace zv
