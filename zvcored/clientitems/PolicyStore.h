#pragma once

#include <memory>
#include <vector>

#include "base/config/util/Uuid.h"
#include "zvcored/clientitems/ClientItemDatabase.h"

namespace zv {

// What the policy cycle's steps use of the client item store. They run on the store's strand,
// inside its cycle, so they call it directly.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  // The open database, or none: then the store counts as empty.
  virtual std::shared_ptr<ClientItemDatabase> openDatabase() = 0;
  // Asks the server for the items and stores each one it delivers with a valid signature,
  // adding items that were not known before. With no id it asks nothing. Failures are logged;
  // the ids the fetch says nothing of (the exchange failed or was cut short, the item could not
  // be checked or stored here) are returned, in the order asked.
  virtual std::vector<Uuid> fetchItems(const std::vector<Uuid>& ids) = 0;
};

}  // namespace zv
