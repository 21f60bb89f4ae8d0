/*
 * Resolves two id lists to XML, one after the other, and sends both to the file inventory daemon
 * in a single one-way message. Both lists are read before the store is asked for anything, so a
 * bad parameter costs no lookup.
 */
#include "zvcored/tasks/commands/fileinventory/FileScanInventoryCommand.h"

#include "zvcored/tasks/commands/CompanionCalls.h"
#include "zvcored/tasks/commands/XmlContracts.h"

namespace zv::tasks {

Command::Result FileScanInventoryCommand::run(const CommandParameters& parameters,
                                              const Uuid& policyId) {
  const auto fileIds = guidListParameter(parameters, "FileSpecificationIds");
  if (!fileIds) return std::unexpected(CommandError::invalidParameter("FileSpecificationIds"));
  const auto reportingIds = guidListParameter(parameters, "ReportingSpecificationIds");
  if (!reportingIds)
    return std::unexpected(CommandError::invalidParameter("ReportingSpecificationIds"));

  // One store serves both lists and is needed as soon as either has an id. With no file ids and
  // one reporting id it is looked up, and the first xmlContracts call returns an empty list
  // without using it.
  const auto store =
      fileIds->empty() && reportingIds->empty() ? nullptr : services_.clientItemManager();
  auto fileSpecifications = xmlContracts(store.get(), *fileIds, logger_);
  if (!fileSpecifications) return std::unexpected(fileSpecifications.error());
  auto reportingSpecifications = xmlContracts(store.get(), *reportingIds, logger_);
  if (!reportingSpecifications) return std::unexpected(reportingSpecifications.error());
  return CompanionCalls::sendOneWay<FileInventoryXPCProtocol>(
      MachServiceName::fileInventory(),
      "fileScanInventoryWithPolicyId:fileSpecifications:reportingSpecifications:",
      [&](platform::XpcRemoteProxy& proxy) {
        // Both lists are moved from here, so the message can be written only once.
        proxy.call(&FileInventoryXPCProtocol::fileScanInventory, policyId,
                   std::move(*fileSpecifications), std::move(*reportingSpecifications));
      },
      logger_);
}

}  // namespace zv::tasks
