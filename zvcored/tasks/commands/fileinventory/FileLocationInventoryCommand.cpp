/*
 * Reads the id list, has xmlContracts turn it into XML, and sends that to the file inventory
 * daemon as a one-way message; a failure in an earlier step means nothing is sent.
 */
#include "zvcored/tasks/commands/fileinventory/FileLocationInventoryCommand.h"

#include "zvcored/tasks/commands/CompanionCalls.h"
#include "zvcored/tasks/commands/XmlContracts.h"

namespace zv::tasks {

Command::Result FileLocationInventoryCommand::run(const CommandParameters& parameters,
                                                  const Uuid& policyId) {
  const auto ids = guidListParameter(parameters, "FileSpecificationIds");
  if (!ids) return std::unexpected(CommandError::invalidParameter("FileSpecificationIds"));
  // With no ids the store is not looked up, so the command still sends an empty list when there is
  // no store.
  const auto store = ids->empty() ? nullptr : services_.clientItemManager();
  auto specifications = xmlContracts(store.get(), *ids, logger_);
  if (!specifications) return std::unexpected(specifications.error());
  return CompanionCalls::sendOneWay<FileInventoryXPCProtocol>(
      MachServiceName::fileInventory(), "fileLocationInventoryWithPolicyId:fileSpecifications:",
      [&](platform::XpcRemoteProxy& proxy) {
        // The XML is moved out of the captured result, so this function can fill the message only
        // once.
        proxy.call(&FileInventoryXPCProtocol::fileLocationInventory, policyId,
                   std::move(*specifications));
      },
      logger_);
}

}  // namespace zv::tasks
