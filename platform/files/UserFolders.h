#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The folders a per-user program keeps its own files in. They never fall back to a place other
// users share (such as /tmp), where another user could create them first: a folder that is not
// the user's own with mode 0700 is refused with a reason and never used.
class UserFolders {
 public:
  struct Account {
    uid_t uid = 0;
    std::filesystem::path home;
  };

  // Below the home: the per-user log folder, and the runtime folder where no runtime folder of
  // the session exists.
  static constexpr std::string_view kLogFolder = ".local/state/velmora/log";
  static constexpr std::string_view kHomeRuntimeFolder = ".local/state/velmora/run";

  // This process's user as the account database has it; HOME is whatever the process's starter
  // chose and is not used.
  static std::expected<Account, std::string> currentAccount();

  // Where the user's sockets go: "velmora" in the session's runtime folder (XDG_RUNTIME_DIR when
  // it is set, else /run/user/<uid> when that exists), which must be the user's own and
  // private; otherwise the home's runtime folder. The folder is not made here.
  static std::expected<std::filesystem::path, std::string> runtimeFolder(
      const Account& account, const char* runtimeVariable,
      const std::filesystem::path& sessionFolders = "/run/user");
  static std::expected<std::filesystem::path, std::string> runtimeFolder();

  // Makes the folder with mode 0700 when it is missing (its missing parents as well); a folder
  // that is there must be a folder, not a link, of this process's user, with mode 0700, and is
  // left as it is.
  static std::expected<void, std::string> makePrivateFolder(const std::filesystem::path& folder);

  // Why the folder is not a private folder of the user, or nothing when it is.
  static std::expected<void, std::string> checkPrivateFolder(const std::filesystem::path& folder,
                                                             uid_t uid);
};

}  // namespace platform
