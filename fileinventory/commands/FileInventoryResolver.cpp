/*
 * Builds the object through which file filters turn client item ids into contracts. make gives a
 * ReferenceTrackingResolver its depth limit, its log callbacks and the lookup that supplies each
 * item's XML; coreDaemonLookup returns such a lookup, backed by the core daemon. A daemon that
 * fails, stays silent or lacks the item comes back as an empty optional with a log line.
 */
#include "fileinventory/commands/FileInventoryResolver.h"

#include <future>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace zv::fileinventory {

FileInventoryResolver::XmlLookup FileInventoryResolver::coreDaemonLookup(platform::Logger logger) {
  return [logger = std::move(logger)](const Uuid& id) -> std::optional<std::string> {
    const auto service = RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core());
    auto reply =
        service.withValueCompletion<std::optional<std::string>>([id](auto& proxy, auto completion) {
          proxy.call(&CoreXPCProtocol::retrieveXML, id, completion);
        });
    const auto timeout = TimingSettings::seconds("clientItemLookupTimeout", kDefaultLookupTimeout);
    // The wait is bounded so that a silent daemon cannot hold the command forever. Each lookup has
    // its own connection, so dropping it here disturbs no other lookup.
    if (reply.wait_for(timeout) != std::future_status::ready) {
      service.invalidate();
      logger.error("Could not construct contract for client item id {}: {}", id.uuidString(),
                   "the core daemon did not answer in time");
      return std::nullopt;
    }
    auto xml = reply.get();
    if (!xml) {
      logger.error("Could not construct contract for client item id {}: {}", id.uuidString(),
                   xml.error().description);
      return std::nullopt;
    }
    // Reached only when the call itself succeeded: the daemon answered but has no XML, and that
    // empty optional is returned as it is.
    if (!*xml) logger.error("Core daemon could not resolve client item id {}", id.uuidString());
    return std::move(*xml);
  };
}

std::shared_ptr<const ClientItemIdResolver> FileInventoryResolver::make(XmlLookup lookup,
                                                                        platform::Logger logger) {
  ReferenceTrackingResolver::Options options;
  options.maxDepth = kMaxDepth;
  // The callbacks copy the logger because the resolver can outlive this call, whose parameters end
  // on return.
  options.buildFailed = [logger](const Uuid& id, const XmlBasedContractError& error) {
    logger.error("Could not construct contract for client item id {}: {}", id.uuidString(),
                 error.description());
  };
  options.refused = [logger](const Uuid& id, const std::string& reason) {
    logger.error("Could not construct contract for client item id {}: {}", id.uuidString(),
                 "the item is " + reason);
  };
  options.built = [logger](const Uuid& id, const XmlBasedContract& contract) {
    logger.info("Constructed \"{}\" contract for client item id {}", contract.name(),
                id.uuidString());
  };
  return std::make_shared<const ReferenceTrackingResolver>(std::move(lookup),
                                                           std::string(kTypeName), options);
}

}  // namespace zv::fileinventory
