#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItemResolving.h"
#include "zvcored/tasks/commands/CommandFailure.h"

namespace zv::tasks {

// The XML of the client items with these ids, in the order of the ids: each stored item, or
// else the one the server has (fetched and stored first). An id that neither has, or whose item
// has no XML, is left out with the error line "No client item found for item ID <id>; skipping"
// in the command's log. Fails only when the store or the server fails, with their error; an
// empty list asks nothing. Without a store (`resolver` null) it fails unless the list is empty.
std::expected<std::vector<std::string>, CommandFailure> xmlContracts(
    ClientItemResolving* resolver, const std::vector<Uuid>& ids, const platform::Logger& logger);

}  // namespace zv::tasks
