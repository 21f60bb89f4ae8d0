#pragma once

#include "base/server/events/DataClass.h"
#include "base/server/events/ResourceType.h"

namespace zv::fileinventory {

// The data classes of the file reports that the management server reads.
struct FileInventoryDataClass {
  // One row per reported file of a reporting specification.
  static const DataClass& reportFileInventory();
  // One row per file found again or whose rights are reported.
  static const DataClass& discoveredFileInventory();
  // One row per authorization right, under the file's own resource.
  static const DataClass& fileRights();
  // What resource discovery's inventors find in a file: its first bytes, when nothing else is
  // found; one header per Mach-O slice; one row per information property list; one row per
  // code or package signature.
  static const DataClass& rawFileHeader();
  static const DataClass& machOHeader();
  static const DataClass& infoPList();
  static const DataClass& rawDigitalSignature();
};

struct FileInventoryResourceType {
  static const ResourceType& folder();
  // An application bundle reported as one file.
  static const ResourceType& applicationBundle();
};

}  // namespace zv::fileinventory
