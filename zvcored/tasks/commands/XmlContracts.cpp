/*
 * Turns client item ids into their XML by asking the resolver for one id after another, stopping
 * at the first error.
 */
#include "zvcored/tasks/commands/XmlContracts.h"

#include "zvcored/tasks/commands/CommandFactoryError.h"

namespace zv::tasks {

std::expected<std::vector<std::string>, CommandFailure> xmlContracts(
    ClientItemResolving* resolver, const std::vector<Uuid>& ids, const platform::Logger& logger) {
  std::vector<std::string> contracts;
  // Must come before the null check, since callers pass a null resolver when they have no ids.
  if (ids.empty()) return contracts;
  if (resolver == nullptr) return std::unexpected(CommandFactoryError::cannotResolveClientItem());
  for (const auto& id : ids) {
    auto item = resolver->getItem(id);
    if (!item) return std::unexpected(item.error());
    // A lookup can succeed and still hold no item, so both the item and its XML are tested before
    // use.
    if (*item && (*item)->xml) {
      contracts.push_back(std::move(*(*item)->xml));
      continue;
    }
    logger.error("No client item found for item ID {}; skipping", id.uuidString());
  }
  return contracts;
}

}  // namespace zv::tasks
