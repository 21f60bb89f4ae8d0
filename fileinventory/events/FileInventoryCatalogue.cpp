#include "fileinventory/events/FileInventoryCatalogue.h"

#include "base/config/util/Uuid.h"

namespace zv::fileinventory {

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

const ResourceType& FileInventoryResourceType::folder() {
  static const ResourceType value(uuidLiteral("6c047641-9435-486b-aae6-40be0a559a1e"));
  return value;
}

const ResourceType& FileInventoryResourceType::applicationBundle() {
  static const ResourceType value(uuidLiteral("1d9eae8e-d6c0-4ffb-b4dc-ceb4ecfad657"));
  return value;
}

}  // namespace zv::fileinventory
