#pragma once

#include <variant>

#include "base/config/util/Uuid.h"
#include "zvcored/clientitems/ClientItem.h"
#include "zvcored/clientitems/ClientItemUnknown.h"

namespace zv {

// What the database holds for an id: the stored item, the record that it is wanted, or nothing
// (std::monostate).
struct ClientItemOrUnknown {
  using Value = std::variant<ClientItem, ClientItemUnknown, std::monostate>;

  Uuid itemId;  // the id that was looked up
  Value value;

  const ClientItem* clientItem() const { return std::get_if<ClientItem>(&value); }
  const ClientItemUnknown* clientItemUnknown() const {
    return std::get_if<ClientItemUnknown>(&value);
  }
  bool isNone() const { return std::holds_alternative<std::monostate>(value); }
};

}  // namespace zv
