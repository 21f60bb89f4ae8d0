/*
 * Supplies the fixed ids that mark rows and resources in file reports. Each accessor returns a
 * reference to a static built on its first call, so the reference stays valid afterwards and
 * repeated calls cost no parsing. The ids end up in the event text that the server reads, so a
 * changed value changes the report format.
 */
#include "fileinventory/events/FileInventoryCatalogue.h"

#include "base/config/util/Uuid.h"

namespace zv::fileinventory {

// FileResources keeps these rows in the agent's own resource, next to the discovered-file rows,
// not in the resource of the file.
const DataClass& FileInventoryDataClass::reportFileInventory() {
  static const DataClass value("f636bda8-6429-4cab-a780-67a2d91e69d8");
  return value;
}

const DataClass& FileInventoryDataClass::discoveredFileInventory() {
  static const DataClass value("4e846b85-a140-48f9-ae85-e3df47d7a748");
  return value;
}

const DataClass& FileInventoryDataClass::fileRights() {
  static const DataClass value("45e20e7d-b130-4e0e-a2e4-3e5f09ec9bde");
  return value;
}

const DataClass& FileInventoryDataClass::rawFileHeader() {
  static const DataClass value("d9b39f76-d2b5-4e39-a916-bd4ebbc96a2e");
  return value;
}

const DataClass& FileInventoryDataClass::machOHeader() {
  static const DataClass value("cffc8c48-a0a3-4314-a6b5-f819f9fdf866");
  return value;
}

const DataClass& FileInventoryDataClass::infoPList() {
  static const DataClass value("df847523-46cc-4d8a-bc6c-d63407790549");
  return value;
}

const DataClass& FileInventoryDataClass::rawDigitalSignature() {
  static const DataClass value("0430c012-f592-4ead-b21a-df137beb80f8");
  return value;
}

// A folder's resource carries this type, which sets it apart from the files in the same event.
const ResourceType& FileInventoryResourceType::folder() {
  static const ResourceType value(uuidLiteral("6c047641-9435-486b-aae6-40be0a559a1e"));
  return value;
}

const ResourceType& FileInventoryResourceType::applicationBundle() {
  static const ResourceType value(uuidLiteral("1d9eae8e-d6c0-4ffb-b4dc-ceb4ecfad657"));
  return value;
}

}  // namespace zv::fileinventory
