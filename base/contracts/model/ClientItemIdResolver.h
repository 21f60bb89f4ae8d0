#pragma once

#include <memory>
#include <string>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/XmlBasedContract.h"

namespace zv {

// How a contract gets the contracts of the client items it references by id.
class ClientItemIdResolver {
 public:
  virtual ~ClientItemIdResolver() = default;

  // The contract built from the item's XML, or nothing when the id is unknown or the item
  // cannot be built. Never fails otherwise.
  virtual std::shared_ptr<const XmlBasedContract> resolve(const Uuid& id) const = 0;
  // A name of the resolver for log lines; by default the name of its own type.
  virtual std::string typeName() const;
};

// Resolves nothing: the resolver of the shared factory.
class NullClientItemIdResolver final : public ClientItemIdResolver {
 public:
  std::shared_ptr<const XmlBasedContract> resolve(const Uuid&) const override { return nullptr; }
};

}  // namespace zv
