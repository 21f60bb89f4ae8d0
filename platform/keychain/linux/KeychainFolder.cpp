#include "platform/keychain/linux/KeychainFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace platform {
namespace {

std::int32_t statusFor(int error) {
  switch (error) {
    case ENOENT:
      return KeychainStatus::NoSuchKeychain;
    case ELOOP:
    case ENOTDIR:
      return KeychainStatus::InvalidKeychain;
    case EACCES:
    case EPERM:
    case EROFS:
      return KeychainStatus::WritePermission;
    case EEXIST:
      return KeychainStatus::DuplicateItem;
    default:
      return KeychainStatus::IOError;
  }
}

std::unexpected<KeychainError> failure(int error, const std::filesystem::path& path) {
  return std::unexpected(
      KeychainError{statusFor(error), fmt::format("{}: {}", path.string(), std::strerror(error))});
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Root gives what it makes to the keychain's user; anyone else already owns what they make.
bool giveToOwner(int fd, const KeychainOwner& owner) {
  if (::geteuid() != 0) return true;
  return ::fchown(fd, owner.uid, owner.gid) == 0;
}

std::string temporaryName() {
  static thread_local std::mt19937_64 random(std::random_device{}());
  return fmt::format(".tmp-{:016x}", random());
}

// Moves a finished file into place, never over an existing one.
int moveIntoPlace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

std::expected<int, KeychainError> openAnchor(const KeychainLocation& location, bool create) {
  const int fd = ::open(location.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT || !create || !location.createAnchor) {
    if (fd < 0) return failure(errno, location.anchor);
    return fd;
  }
  std::error_code error;
  std::filesystem::create_directories(location.anchor, error);
  if (error) return failure(error.value(), location.anchor);
  Descriptor made(::open(location.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (made.get() < 0) return failure(errno, location.anchor);
  if (::fchmod(made.get(), 0700) != 0 || !giveToOwner(made.get(), location.owner)) {
    return failure(errno, location.anchor);
  }
  return made.release();
}

}  // namespace

std::filesystem::path KeychainLocation::path() const {
  std::filesystem::path full = anchor;
  for (const auto& component : components) full /= component;
  return full;
}

std::expected<std::optional<KeychainFolder>, KeychainError> KeychainFolder::open(
    const KeychainLocation& location, bool create) {
  auto anchor = openAnchor(location, create);
  if (!anchor) {
    if (!create && anchor.error().status == KeychainStatus::NoSuchKeychain) return std::nullopt;
    return std::unexpected(anchor.error());
  }
  Descriptor current(*anchor);
  std::filesystem::path path = location.anchor;
  for (const auto& component : location.components) {
    path /= component;
    int next =
        ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!create) return std::nullopt;
      if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
        return failure(errno, path);
      }
      next = ::openat(current.get(), component.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && (::fchmod(next, 0700) != 0 || !giveToOwner(next, location.owner))) {
        const int error = errno;
        ::close(next);
        return failure(error, path);
      }
    }
    if (next < 0) return failure(errno, path);
    current.reset(next);
  }
  return KeychainFolder(current.release(), path);
}

KeychainFolder::KeychainFolder(KeychainFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

KeychainFolder& KeychainFolder::operator=(KeychainFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

KeychainFolder::~KeychainFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::string>, KeychainError> KeychainFolder::entryNames() const {
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return failure(errno, path_);
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    const int error = errno;
    ::close(listing);
    return failure(error, path_);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  std::ranges::sort(names);
  return names;
}

std::expected<std::string, KeychainError> KeychainFolder::readFile(const std::string& name) const {
  // Non-blocking, so that a pipe planted under an item's name cannot stall the reader.
  Descriptor file(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return failure(errno, path_ / name);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(errno, path_ / name);
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxItemBytes) {
    return std::unexpected(KeychainError{KeychainStatus::UnknownFormat,
                                         fmt::format("{}: not a regular file of at most {} bytes",
                                                     (path_ / name).string(), kMaxItemBytes)});
  }
  std::string contents(kMaxItemBytes + 1, '\0');
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t got = ::read(file.get(), contents.data() + done, contents.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno, path_ / name);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > kMaxItemBytes) {
    return std::unexpected(KeychainError{KeychainStatus::UnknownFormat,
                                         (path_ / name).string() + ": grew past the size cap"});
  }
  contents.resize(done);
  return contents;
}

std::expected<void, KeychainError> KeychainFolder::createFile(const std::string& name,
                                                              std::string_view contents,
                                                              const KeychainOwner& owner) const {
  std::string temporary;
  Descriptor file(-1);
  for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
    temporary = temporaryName();
    file.reset(::openat(fd_, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0 && errno != EEXIST) break;
  }
  if (file.get() < 0) return failure(errno, path_ / temporary);
  const auto abandon = [&](int error) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return failure(error, path_ / name);
  };
  if (::fchmod(file.get(), 0600) != 0 || !giveToOwner(file.get(), owner)) return abandon(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t wrote = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return abandon(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (const int error = moveIntoPlace(fd_, temporary, name); error != 0) return abandon(error);
  ::fsync(fd_);
  return {};
}

std::expected<void, KeychainError> KeychainFolder::removeFile(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return failure(errno, path_ / name);
  ::fsync(fd_);
  return {};
}

}  // namespace platform
