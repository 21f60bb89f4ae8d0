#pragma once

#include <memory>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItemDatabase.h"

namespace zv {

// The client item manager's resolver ("Resolver" in the contracts' log lines): a referenced id
// becomes the contract of the item stored under it, built with this same resolver, so nested
// references resolve from the database too. It never asks the server; an item not stored yet
// is unresolvable, and the store fetches it through its own reference-following. A reference
// cycle or a chain deeper than the tracking limits counts as unresolvable and is logged.
class StoredItemResolver {
 public:
  static constexpr std::string_view kTypeName = "Resolver";

  // Reads the database given (none: nothing resolves) directly, never through the store's
  // strand: it runs inside a contract's construction on that strand. Logs on `log`.
  static std::shared_ptr<const ClientItemIdResolver> make(
      std::shared_ptr<ClientItemDatabase> database, const platform::Logger& log);
};

}  // namespace zv
