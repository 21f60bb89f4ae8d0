#pragma once

#include <expected>
#include <optional>

#include "base/config/util/Uuid.h"
#include "zvcored/clientitems/ClientItem.h"
#include "zvcored/clientitems/ClientItemManagerError.h"

namespace zv {

// How commands find the client items they name: the stored item, fetched from the server
// first when it is not stored.
class ClientItemResolving {
 public:
  virtual ~ClientItemResolving() = default;
  virtual std::expected<std::optional<ClientItem>, ClientItemManagerError> getItem(
      const Uuid& id) = 0;
};

}  // namespace zv
