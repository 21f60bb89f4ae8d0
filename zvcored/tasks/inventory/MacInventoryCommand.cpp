/*
 * Fills one inventory event on the agent's own resource and hands it to the transport. The three
 * groups are gathered independently, each into a row of its own data class, so a failure costs
 * only that group's columns. The configuration and the transport are checked before anything is
 * gathered, while the platform id is read afterwards, when the envelope needs it.
 */
#include "zvcored/tasks/inventory/MacInventoryCommand.h"

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/DataLoadingType.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "zvcored/registration/OSInfo.h"
#include "zvcored/tasks/inventory/HardwareInfo.h"

namespace zv::tasks {
namespace {

// Columns are named by position, so the order of the values at each call is the layout of the row:
// for hardware c1 is the serial number and c6 the memory size. A value inserted in the middle
// would renumber every column after it.
void setColumns(ResourceDataClassRow& row, std::initializer_list<std::string> values) {
  int column = 1;
  for (const auto& value : values)
    row.element().setAttribute("c" + std::to_string(column++), value);
}

}  // namespace

const DataClass& MacInventoryCommand::macHardwareInfo() {
  // Built once, on the first call, even when several threads call together; later calls return the
  // same object.
  static const DataClass value("0d4427f7-66ea-40f7-bab8-6ca0f7987c0b");
  return value;
}

const DataClass& MacInventoryCommand::macOSInfo() {
  static const DataClass value("f3f3ac98-025f-4efb-bd85-e339cbafe334");
  return value;
}

const DataClass& MacInventoryCommand::macSystemConfig() {
  static const DataClass value("71ec35cd-8a7c-4ac2-ab9d-e9978cc5846c");
  return value;
}

Command::Result MacInventoryCommand::run(const CommandParameters&, const Uuid& policyId) {
  const auto configuration = services_.agentConfiguration();
  const auto transport = services_.eventTransporter();
  if (!configuration || !transport)
    return std::unexpected(
        CommandFailure::passedOn("The agent configuration or the event transport is missing."));
  const auto logger = commandLogger();
  const auto agentId = configuration->agentId();
  InventoryEvent inventory(agentId);
  // A reference into the inventory, so the rows added through it are part of what the envelope is
  // given below.
  auto& classes = inventory.thisResource().resourceData().dataClasses();

  // Each row is there before its group is gathered, so its class is reported even when empty.
  auto hardwareRow = classes[macHardwareInfo()].addRow();
  if (const auto hardware = HardwareInfo::make())
    setColumns(hardwareRow, {hardware->serialNumber, hardware->product, hardware->modelName,
                             hardware->platformUUID, std::to_string(hardware->packages),
                             std::to_string(hardware->memSize)});
  else
    logger.error("Unable to gather hardware info: {}", hardware.error());

  auto systemRow = classes[macOSInfo()].addRow();
  if (const auto system = OSInfo::make())
    setColumns(systemRow, {system->name, system->productVersion, system->kernelVersion,
                           std::to_string(system->bits)});
  else
    logger.error("Unable to gather OS info: {}", system.error().description());

  auto configurationRow = classes[macSystemConfig()].addRow();
  // A missing domain name is written as an empty c4, whereas a failed group sets no columns.
  if (const auto config = SystemConfig::make())
    setColumns(configurationRow,
               {config->bootVolumeName(), config->hostname(), config->computerNameValue(),
                config->domainNameValue().value_or("")});
  else
    logger.error("Unable to gather system configuration: {}", config.error().description());

  const auto platformId = configuration->platformId();
  // Without the id no envelope can be built, so the run logs the reason and ends with a normal
  // result, not a failure.
  if (!platformId) {
    logger.error("Failed to get platformId from agent configuration");
    return {};
  }
  // Built last, when the inventory element holds the rows of all three groups.
  const XmlEvent event(Uuid::random(), configuration->agentId(), *platformId,
                       DataLoadingType::defaultType(), policyId, inventory.element());
  // What becomes of the event from here (signing, spooling) the transport reports itself.
  transport->send(event);
  return {};
}

}  // namespace zv::tasks
