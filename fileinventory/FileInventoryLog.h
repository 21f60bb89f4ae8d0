#pragma once

#include <string>
#include <string_view>

#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Every line of the file inventory daemon goes to its own subsystem, one category per part.
inline constexpr std::string_view kLogSubsystem = "com.velmora.zv.fileinventory";

namespace LogCategory {
inline constexpr std::string_view daemon = "fileinventoryd";
inline constexpr std::string_view xpcInterface = "xpcinterface";
inline constexpr std::string_view databaseUpdater = "databaseupdater";
inline constexpr std::string_view fileRightsReporter = "filerightsreporter";
inline constexpr std::string_view fileHashDatabase = "filehashdatabase";
inline constexpr std::string_view fileScanInventory = "filescaninventory";
inline constexpr std::string_view fileLocationInventory = "filelocationinventory";
// Directory hashing logs here as well.
inline constexpr std::string_view resourceDiscovery = "resourcediscovery";
// The first bytes of a discovered file.
inline constexpr std::string_view resourceInventory = "resourceinventory";
}  // namespace LogCategory

inline platform::Logger fileInventoryLogger(std::string_view category) {
  return platform::Logger(std::string(kLogSubsystem), std::string(category));
}

}  // namespace zv::fileinventory
