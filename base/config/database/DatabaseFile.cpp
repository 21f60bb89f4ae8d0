#include "base/config/database/DatabaseFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace zv::DatabaseFile {
namespace {

DatabaseError failure(const std::string& what, const std::filesystem::path& path, int error) {
  return DatabaseError::fileSystem(what + " " + path.string() + ": " +
                                   std::error_code(error, std::generic_category()).message());
}

// Owner and group root only when we are root: anyone else cannot give a file away, and a test
// run by an ordinary user keeps its own files.
bool giveToRoot(int fd) { return ::geteuid() != 0 || ::fchown(fd, 0, 0) == 0; }

// A file its owner may not open (mode 000, to a process without the capability to override
// it) is changed through a descriptor that only names it, which is still the file looked at.
std::expected<void, DatabaseError> restrictUnreadable(const std::filesystem::path& file) {
  const platform::UniqueFd fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(failure("Could not open", file, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure("Could not read", file, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure("Not a file:", file, EINVAL));
  const auto named = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(named.c_str(), 0600) != 0 ||
      (::geteuid() == 0 && ::fchownat(fd.get(), "", 0, 0, AT_EMPTY_PATH) != 0))
    return std::unexpected(failure("Could not restrict", file, errno));
  return {};
}

}  // namespace

std::expected<void, DatabaseError> createIfMissing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(failure("Could not create", file, errno));
}

std::expected<void, DatabaseError> restrictToRoot(const std::filesystem::path& file) {
  const platform::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd && errno == EACCES) return restrictUnreadable(file);
  if (!fd) return std::unexpected(failure("Could not open", file, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure("Could not read", file, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure("Not a file:", file, EINVAL));
  if (::fchmod(fd.get(), 0600) != 0 || !giveToRoot(fd.get()))
    return std::unexpected(failure("Could not restrict", file, errno));
  return {};
}

std::expected<void, DatabaseError> prepareFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected(DatabaseError::fileSystem("Could not create the folder " +
                                                     folder.string() + ": " + error.message()));
  const platform::UniqueFd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(failure("Could not open the folder", folder, errno));
  if (::fchmod(fd.get(), mode) != 0 || !giveToRoot(fd.get()))
    return std::unexpected(failure("Could not set the owner and mode of", folder, errno));
  return {};
}

}  // namespace zv::DatabaseFile
