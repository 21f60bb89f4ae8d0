#pragma once

#include <chrono>
#include <filesystem>

#include "platform/directory/Directory.h"
#include "platform/directory/linux/AccountTool.h"

namespace platform {

// The local node read from the system's passwd, shadow and group files below a prefix ("/" on a
// real machine, a fixture folder in tests). Linux has no directory search path, so no domain.
// Users carry what the shadow file says of their expiry and last password change, never a
// password hash; the administrators group carries its built-in record name as well.
// Records are parsed once per version of their files (identity, size and times) and shared; a
// file changed within the last seconds is parsed at each read, since another change in the same
// tick of the file system's clock could keep its times. Users' names by id come from the
// passwd file alone, so only its version is looked at for them.
// Membership changes run the shadow suite's gpasswd through `run`, as AccountFileChanges runs
// the other tools.
class AccountFilesDirectory : public DirectoryService {
 public:
  explicit AccountFilesDirectory(std::filesystem::path prefix = "/",
                                 AccountToolRun run = &runCommand);
  std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view path) override;

  // How long ago a file must have changed for its records to be kept (2 s unless set).
  static void setSettledAgeForTesting(std::chrono::seconds age);

 private:
  std::filesystem::path prefix_;
  AccountToolRun run_;
};

}  // namespace platform
