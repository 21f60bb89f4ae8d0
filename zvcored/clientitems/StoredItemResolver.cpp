/*
 * Builds a resolver from two callbacks: one looks up an item's XML by id, the other logs a
 * contract that could not be built. Nesting and cycles are left to ReferenceTrackingResolver.
 */
#include "zvcored/clientitems/StoredItemResolver.h"

#include "base/contracts/model/ReferenceTrackingResolver.h"

namespace zv {

std::shared_ptr<const ClientItemIdResolver> StoredItemResolver::make(
    std::shared_ptr<ClientItemDatabase> database, const platform::Logger& log) {
  // The callback shares ownership of the database, which therefore lives at least as long as the
  // resolver.
  auto lookup = [database = std::move(database),
                 log](const Uuid& id) -> std::optional<std::string> {
    // Having no database is turned into "not found", so that it takes the same logged path as a
    // failed read.
    auto stored = database ? database->clientItem(id)
                           : ClientItemDatabase::Result<std::optional<ClientItem>>(std::nullopt);
    if (!stored || !*stored) {
      log.error("Could not resolve client item id {}", id.uuidString());
      return std::nullopt;
    }
    if (!(*stored)->xml) {
      log.error("Client item id {} unexpectedly missing XML", id.uuidString());
      return std::nullopt;
    }
    return std::move((*stored)->xml);
  };
  ReferenceTrackingResolver::Options options;
  options.buildFailed = [log](const Uuid& id, const XmlBasedContractError& error) {
    log.error(
        "Could not construct contract for client item id {} using ClientItemManager.Resolver: {}",
        id.uuidString(), error.description());
  };
  return std::make_shared<const ReferenceTrackingResolver>(
      std::move(lookup), std::string(kTypeName), std::move(options));
}

}  // namespace zv
