#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContractFactory.h"

namespace zv {

// The resolver the daemons build on: they say where an item's XML comes from (the core daemon's
// database, the file inventory daemon's call to the core daemon), and this builds the contract
// with a factory whose resolver follows the same chain. It tracks the ids being resolved, so a
// reference cycle (A to B to A, or A to itself) and a chain deeper than the cap count as
// unresolvable, with a line in the log, and every resolution ends.
class ReferenceTrackingResolver final : public ClientItemIdResolver {
 public:
  using XmlLookup = std::function<std::optional<std::string>(const Uuid& id)>;
  // Reports an item whose XML was found but could not be built.
  using BuildFailureLog = std::function<void(const Uuid& id, const XmlBasedContractError& error)>;
  // Reports an item left unresolved because of a cycle or the limits, with the reason.
  using RefusalLog = std::function<void(const Uuid& id, const std::string& reason)>;
  // Reports each item built.
  using BuiltLog = std::function<void(const Uuid& id, const XmlBasedContract& contract)>;

  struct Options {
    // How many items one resolution may pass through, the first included.
    std::size_t maxDepth = 8;
    // How many items one resolution may build in all, so that wide reference trees end too.
    std::size_t maxResolutions = 256;
    // Without a list, every registered contract type.
    std::optional<XmlBasedContractFactory::Types> contractTypes;
    // Without one, a line of the contract readers' log.
    BuildFailureLog buildFailed;
    // Without one, a line of the contract readers' log.
    RefusalLog refused;
    BuiltLog built;
  };

  // `typeName` names the daemon's resolver in log lines.
  ReferenceTrackingResolver(XmlLookup lookup, std::string typeName, Options options);
  ReferenceTrackingResolver(XmlLookup lookup, std::string typeName)
      : ReferenceTrackingResolver(std::move(lookup), std::move(typeName), Options()) {}

  std::shared_ptr<const XmlBasedContract> resolve(const Uuid& id) const override;
  std::string typeName() const override { return typeName_; }

 private:
  class Chain;
  std::shared_ptr<const XmlBasedContract> resolveWithin(const Uuid& id, const Chain* chain) const;

  XmlLookup lookup_;
  std::string typeName_;
  Options options_;
};

}  // namespace zv
