/*
 * Finds the current user's home and runtime folder, and makes or checks folders that must be
 * private to that user. The account comes from the effective uid; runtimeFolder picks a session
 * folder or one below the home, and only the session folder is checked there. Callers pass the
 * result to makePrivateFolder before using it, since choosing a path creates nothing. Failures
 * come back as text ready to show.
 */
#include "platform/files/UserFolders.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

std::expected<UserFolders::Account, std::string> UserFolders::currentAccount() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the uid simply has no entry, so both are tested.
  // The strings of `entry` lie in `buffer`; the Account copies the home path before that goes.
  const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr)
    return std::unexpected(fmt::format("uid {} has no account: {}", uid,
                                       error != 0 ? std::strerror(error) : "not found"));
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::unexpected(fmt::format("the account of uid {} has no home folder", uid));
  return Account{uid, found->pw_dir};
}

std::expected<std::filesystem::path, std::string> UserFolders::runtimeFolder(
    const Account& account, const char* runtimeVariable,
    const std::filesystem::path& sessionFolders) {
  std::filesystem::path session;
  if (runtimeVariable != nullptr && runtimeVariable[0] != '\0') {
    session = runtimeVariable;
    if (!session.is_absolute())
      return std::unexpected(
          fmt::format("XDG_RUNTIME_DIR \"{}\" is not an absolute path", runtimeVariable));
  } else {
    const auto own = sessionFolders / std::to_string(account.uid);
    // lstat only asks whether something has that name, a link included; checkPrivateFolder then
    // judges what it is.
    struct stat info {};
    if (::lstat(own.c_str(), &info) == 0) session = own;
  }
  if (session.empty()) return account.home / kHomeRuntimeFolder;
  // A session folder that fails the check is an error, not a reason to turn to the home: only an
  // unset or empty variable with no folder for the uid leads there.
  if (auto checked = checkPrivateFolder(session, account.uid); !checked)
    return std::unexpected(checked.error());
  return session / "velmora";
}

std::expected<std::filesystem::path, std::string> UserFolders::runtimeFolder() {
  auto account = currentAccount();
  if (!account) return std::unexpected(account.error());
  return runtimeFolder(*account, std::getenv("XDG_RUNTIME_DIR"));
}

std::expected<void, std::string> UserFolders::checkPrivateFolder(
    const std::filesystem::path& folder, uid_t uid) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(
        fmt::format("The folder {} cannot be read: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is not a folder; it is not used.", folder.string()));
  if (info.st_uid != uid)
    return std::unexpected(
        fmt::format("The folder {} belongs to uid {}, not to uid {}; it is "
                    "not used.",
                    folder.string(), info.st_uid, uid));
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused as well as 0755.
  if ((info.st_mode & 07777) != 0700)
    return std::unexpected(fmt::format("The folder {} has mode {:04o}, not 0700; it is not used.",
                                       folder.string(), info.st_mode & 07777));
  return {};
}

std::expected<void, std::string> UserFolders::makePrivateFolder(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error)
    return std::unexpected(
        fmt::format("Cannot create {}: {}", folder.parent_path().string(), error.message()));
  // EEXIST is let through because the check below decides about whatever is there, whether it was
  // made earlier or by another process just now. mkdir does not follow a link at the last name,
  // and the check's lstat does not either.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(
        fmt::format("Cannot create {}: {}", folder.string(), std::strerror(errno)));
  return checkPrivateFolder(folder, ::geteuid());
}

}  // namespace platform
