#pragma once

#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// What every client item contract has: the item's id and display name.
class ClientItemContract {
 public:
  virtual ~ClientItemContract() = default;
  virtual const Uuid& itemId() const = 0;
  virtual const std::string& name() const = 0;
};

}  // namespace zv
