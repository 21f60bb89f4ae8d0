#pragma once

#include <functional>
#include <string_view>

#include "base/server/records/FileEvent.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Records the files that the event processing daemon met: each file gets its item, hashes (the
// ones sent, stored without reading the file; else its own, computed only when none are stored)
// and the rights sent, and each file with new rights gets a rights report of its own. Events are
// recorded one after the other; a failed one is logged and the next goes on.
class DatabaseUpdater {
 public:
  // Runs a rights report apart, so the next events are recorded meanwhile.
  using ReportLauncher = std::function<void(std::function<void()> report)>;

  DatabaseUpdater(const FileInventoryServices& services, ReportLauncher launchReport);

  // `encodedFileEvents`: the JSON array of file events.
  void ensureFileHashExists(std::string_view encodedFileEvents) const;
  void updateDatabase(const FileEvent& event) const;

 private:
  const FileInventoryServices& services_;
  ReportLauncher launchReport_;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
