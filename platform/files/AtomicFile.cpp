#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/files/RegularFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/ProcStat.h"

namespace platform {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kBootTagLength = 32;

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<unsigned long long> startTimeOf(pid_t pid) {
  const auto text = readProcEntry(pid, "stat");
  const auto stat = text ? parseProcStat(*text) : std::nullopt;
  if (!stat) return std::nullopt;
  return stat->startTime;
}

// This boot's id as 32 hexadecimal digits, or nothing where the kernel does not tell it.
const std::optional<std::string>& bootTag() {
  static const std::optional<std::string> tag = []() -> std::optional<std::string> {
    const auto text = readWholeFile("/proc/sys/kernel/random/boot_id", {.maxBytes = 64});
    if (!text) return std::nullopt;
    std::string digits;
    for (const char c : *text)
      if (std::isxdigit(static_cast<unsigned char>(c)))
        digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (digits.size() != kBootTagLength) return std::nullopt;
    return digits;
  }();
  return tag;
}

// ".<name>.tmp-<pid>-<start time>-<boot id>-<random number>": a pid alone is given again to
// another process (after a reboot with the same start order, in a container's pid namespace),
// and with it a dead writer's file, holding whatever it held, would be kept for good. Where the
// start time or boot cannot be read, ".<name>.tmp-<pid>-<random number>" as before.
std::string temporaryNameFor(const std::filesystem::path& file) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const pid_t pid = ::getpid();
  std::string writer = std::to_string(pid);
  const auto started = startTimeOf(pid);
  if (started && bootTag()) writer += "-" + std::to_string(*started) + "-" + *bootTag();
  return "." + file.filename().string() + std::string(kTemporaryMarker) + writer + "-" +
         std::to_string(random() & 0xffffffff);
}

bool namesFilesByStartAndBoot() { return startTimeOf(::getpid()) && bootTag(); }

// Who wrote a temporary file, as its name tells: the pid, and with the newer names the
// process's start time and the boot it ran in.
struct TemporaryFileWriter {
  pid_t pid = 0;
  std::optional<unsigned long long> startTime;
  std::optional<std::string> boot;
};

std::vector<std::string_view> splitAtDashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (auto dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-')) {
    parts.push_back(text.substr(0, dash));
    text.remove_prefix(dash + 1);
  }
  parts.push_back(text);
  return parts;
}

// The writer of a temporary file name, or nothing for any other name.
std::optional<TemporaryFileWriter> temporaryFileWriter(std::string_view name) {
  const auto marker = name.rfind(kTemporaryMarker);
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return std::nullopt;
  const auto parts = splitAtDashes(name.substr(marker + kTemporaryMarker.size()));
  if (parts.size() != 2 && parts.size() != 4) return std::nullopt;
  const auto pid = parts.front();
  if (!isDigits(pid) || pid.size() > 9 || !isDigits(parts.back())) return std::nullopt;
  TemporaryFileWriter writer{.pid = static_cast<pid_t>(std::stol(std::string(pid)))};
  if (parts.size() == 2) return writer;
  const auto started = parts[1];
  const auto boot = parts[2];
  if (!isDigits(started) || started.size() > 20 || boot.size() != kBootTagLength ||
      boot.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  try {
    writer.startTime = std::stoull(std::string(started));
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  writer.boot = std::string(boot);
  return writer;
}

// Owned by root or this process's user, and changeable by nobody else.
bool isTrusted(const struct stat& info) {
  const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
  return trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A writer killed but not yet reaped (a zombie, or on its way out) writes nothing any more;
// nor does one of another boot, or one whose pid now names a process started at another time.
// What cannot be told counts as still running: its file is never taken from under it.
bool isGone(const TemporaryFileWriter& writer) {
  if (writer.boot && bootTag() && *writer.boot != *bootTag()) return true;
  if (writer.pid <= 0 || (::kill(writer.pid, 0) != 0 && errno != EPERM)) return true;
  const auto text = readProcEntry(writer.pid, "stat");
  const auto stat = text ? parseProcStat(*text) : std::nullopt;
  if (!stat) return false;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return writer.startTime && *writer.startTime != stat->startTime;
}

bool writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

AtomicWriteOptions AtomicWriteOptions::rootOwned(mode_t mode) {
  AtomicWriteOptions options{.mode = mode};
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  return options;
}

namespace {

// Moves the finished file to its name. Without replacing, a file system that has no rename of
// that kind still refuses to link over an existing name.
int moveIntoPlace(int folder, const char* from, const char* to, bool replace) {
  if (replace) return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
  if (::syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, from, folder, to, 0) != 0) return errno;
  ::unlinkat(folder, from, 0);
  return 0;
}

// The file's new contents in a temporary file beside it, moved to its name; both names are
// taken relative to `folder` (a descriptor, or AT_FDCWD). Syncing the folder is left to the
// caller.
std::expected<void, std::error_code> writeThenMove(int folder, const std::filesystem::path& file,
                                                   std::string_view contents,
                                                   const AtomicWriteOptions& options) {
  const auto beside = file.parent_path();
  std::filesystem::path temporary;
  UniqueFd fd;
  // A name taken already (planted in a folder another user controls) is passed over.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = beside / temporaryNameFor(file);
    fd.reset(::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(lastError());
  const bool written = writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0 &&
                       ::fchmod(fd.get(), options.mode) == 0 &&
                       (!options.owner && !options.group
                            ? true
                            : ::fchown(fd.get(), options.owner.value_or(static_cast<uid_t>(-1)),
                                       options.group.value_or(static_cast<gid_t>(-1))) == 0);
  const int error =
      written ? moveIntoPlace(folder, temporary.c_str(), file.c_str(), options.replace) : errno;
  if (error != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& file,
                                                         std::string_view contents,
                                                         const AtomicWriteOptions& options) {
  auto written = writeThenMove(AT_FDCWD, file, contents, options);
  if (written) syncFolder(file.has_parent_path() ? file.parent_path() : ".");
  return written;
}

std::expected<void, std::error_code> writeFileAtomicallyIn(int folder, const std::string& name,
                                                           std::string_view contents,
                                                           const AtomicWriteOptions& options) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto written = writeThenMove(folder, name, contents, options);
  if (written) ::fsync(folder);
  return written;
}

std::expected<void, std::error_code> moveWithoutReplacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(lastError());
  return {};
}

namespace {

std::expected<void, std::error_code> copyIntoNewFile(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  auto opened = openRegularFile(from, {.followLinks = false});
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd source = std::move(*opened);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return std::unexpected(lastError());
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         info.st_mode & 0777));
  if (!target) return std::unexpected(lastError());
  std::error_code failure;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = lastError();
    if (got <= 0) break;
    if (!writeAll(target.get(), std::string_view(buffer, static_cast<size_t>(got)))) {
      failure = lastError();
      break;
    }
  }
  if (!failure && ::fsync(target.get()) != 0) failure = lastError();
  if (::close(target.release()) != 0 && !failure) failure = lastError();
  if (failure) {
    ::unlink(to.c_str());
    return std::unexpected(failure);
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::expected<void, std::error_code> moveToNewName(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  auto moved = moveWithoutReplacing(from, to);
  if (moved || moved.error() != std::errc::cross_device_link) return moved;
  return copyIntoNewFile(from, to);
}

namespace {

// Gives the file the first free name of "<file>.<label>", "<file>.<label>-2" and so on by `name`,
// which fails with file_exists when the name it is given is taken.
template <typename Name>
std::expected<std::filesystem::path, std::error_code> firstFreeNameAside(
    const std::filesystem::path& file, std::string_view label, Name name) {
  constexpr int kMostNames = 1000;
  for (int number = 1; number <= kMostNames; ++number) {
    auto aside = file;
    aside += "." + std::string(label) + (number == 1 ? "" : "-" + std::to_string(number));
    auto named = name(aside);
    if (named) return aside;
    if (named.error() != std::errc::file_exists) return std::unexpected(named.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> moveAside(const std::filesystem::path& file,
                                                                std::string_view label) {
  return firstFreeNameAside(file, label, [&](const std::filesystem::path& aside) {
    return moveWithoutReplacing(file, aside);
  });
}

std::expected<std::filesystem::path, std::error_code> linkAside(const std::filesystem::path& file,
                                                                std::string_view label) {
  return firstFreeNameAside(
      file, label, [&](const std::filesystem::path& aside) -> std::expected<void, std::error_code> {
        if (::link(file.c_str(), aside.c_str()) != 0) return std::unexpected(lastError());
        return {};
      });
}

std::expected<std::size_t, std::error_code> removeAbandonedTemporaryFiles(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view name)>& writerless) {
  const UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor) return std::unexpected(lastError());
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    const auto writer = temporaryFileWriter(name);
    bool abandoned = false;
    if (!writer || !writer->startTime) abandoned = writerless && writerless(name);
    if (!abandoned && writer) {
      // A name with our pid alone is an earlier process's once this one names its own files
      // with their start and boot; otherwise it may be this process's own.
      abandoned = writer->startTime || writer->pid != ::getpid() ? isGone(*writer)
                                                                 : namesFilesByStartAndBoot();
    }
    if (!abandoned) continue;
    struct stat info {};
    if (::fstatat(descriptor.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    if (::unlinkat(descriptor.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& file,
                                                          const SafeReadOptions& options) {
  auto opened = openRegularFile(file, {.followLinks = options.followLinks});
  if (!opened) return std::unexpected(opened.error());
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return std::unexpected(lastError());
  if (options.trustedOwnerOnly && !isTrusted(info))
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  if (static_cast<std::uintmax_t>(info.st_size) > options.maxBytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string contents;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(opened->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
    if (contents.size() > options.maxBytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return contents;
}

}  // namespace platform
