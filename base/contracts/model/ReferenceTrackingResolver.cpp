/*
 * Resolves an id by looking up its XML and building the contract with a factory whose resolver
 * remembers the path taken so far. A reference met during that build comes back through the chain
 * into the same function, with one more id on the path. Each branch has its own copy of the path,
 * while the whole resolution shares one counter. Refusals, missing XML and failed builds all
 * return null.
 */
#include "base/contracts/model/ReferenceTrackingResolver.h"

#include <algorithm>

#include "base/contracts/model/ContractLoggers.h"

namespace zv {

// The ids of one resolution, from the item first asked for to the one being built; handed to
// the contracts built on the way as their resolver.
class ReferenceTrackingResolver::Chain final : public ClientItemIdResolver {
 public:
  // `resolutions` is shared, not copied, so sibling branches draw on the same budget.
  Chain(const ReferenceTrackingResolver& owner, std::vector<Uuid> ids,
        std::shared_ptr<std::size_t> resolutions)
      : owner_(owner), ids_(std::move(ids)), resolutions_(std::move(resolutions)) {}

  std::shared_ptr<const XmlBasedContract> resolve(const Uuid& id) const override {
    return owner_.resolveWithin(id, this);
  }
  std::string typeName() const override { return owner_.typeName(); }

  const std::vector<Uuid>& ids() const { return ids_; }
  std::shared_ptr<std::size_t> resolutions() const { return resolutions_; }

  std::string describe(const Uuid& next) const {
    std::string text;
    for (const auto& id : ids_) text += id.uuidString() + " -> ";
    return text + next.uuidString();
  }

 private:
  const ReferenceTrackingResolver& owner_;
  std::vector<Uuid> ids_;
  std::shared_ptr<std::size_t> resolutions_;
};

ReferenceTrackingResolver::ReferenceTrackingResolver(XmlLookup lookup, std::string typeName,
                                                     Options options)
    : lookup_(std::move(lookup)), typeName_(std::move(typeName)), options_(std::move(options)) {}

std::shared_ptr<const XmlBasedContract> ReferenceTrackingResolver::resolve(const Uuid& id) const {
  return resolveWithin(id, nullptr);
}

std::shared_ptr<const XmlBasedContract> ReferenceTrackingResolver::resolveWithin(
    const Uuid& id, const Chain* chain) const {
  const std::vector<Uuid> before = chain ? chain->ids() : std::vector<Uuid>();
  // A call from outside has no chain and starts a fresh count, so the limits apply to each outer
  // resolution separately.
  auto resolutions = chain ? chain->resolutions() : std::make_shared<std::size_t>(0);
  const std::string path = chain ? chain->describe(id) : id.uuidString();
  const auto refuse = [&](const std::string& reason) {
    if (options_.refused)
      options_.refused(id, reason);
    else
      contractLogger().error("Client item {} is {}; left unresolved", id.uuidString(), reason);
    return nullptr;
  };
  // Only ids on the current path count: A to B to A is refused, but B reached from A both directly
  // and through C is built twice.
  if (std::find(before.begin(), before.end(), id) != before.end())
    return refuse("part of a reference cycle (" + path + ")");
  // With a depth limit of 8, the eighth item finds seven ids before it and passes; a ninth finds
  // eight and is refused.
  if (before.size() >= options_.maxDepth || *resolutions >= options_.maxResolutions)
    return refuse("beyond the reference limits (" + std::to_string(options_.maxDepth) + " deep, " +
                  std::to_string(options_.maxResolutions) + " items) (" + path + ")");
  // Counted before the lookup, so ids without XML and failed builds use up the budget too.
  ++*resolutions;

  const auto xml = lookup_(id);
  if (!xml) return nullptr;
  std::vector<Uuid> ids = before;
  ids.push_back(id);
  // Each item needs its own factory because the path is part of the resolver. Factory and chain
  // end with this call, so a contract may use the resolver only while it is being built.
  const XmlBasedContractFactory factory(
      options_.contractTypes, std::make_shared<Chain>(*this, std::move(ids), resolutions));
  auto contract = factory.makeContract(*xml);
  if (!contract) {
    if (options_.buildFailed)
      options_.buildFailed(id, contract.error());
    else
      contractLogger().error("Client item {} could not be read: {}", id.uuidString(),
                             contract.error().description());
    return nullptr;
  }
  // Items resolved during this build have already been reported, so inner items come before outer
  // ones.
  if (options_.built) options_.built(id, **contract);
  return std::move(*contract);
}

}  // namespace zv
