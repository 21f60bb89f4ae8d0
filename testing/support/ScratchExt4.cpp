/*
 * Builds an ext4 file system inside a plain file and mounts it, using the mkfs.ext4 and mount
 * commands. Each step needs the one before: folder, sized image, format, mount point, mount. The
 * object returned owns the mount and the folder, and its destructor takes them down in reverse.
 */
#include "testing/support/ScratchExt4.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::unique_ptr<ScratchExt4>, std::string> ScratchExt4::mount(std::size_t megabytes) {
  if (::geteuid() != 0) return std::unexpected("mounting an ext4 image needs root");
  char folder[] = "/tmp/qelextXXXXXX";
  if (!::mkdtemp(folder)) return std::unexpected(errnoText("mkdtemp"));
  const fs::path base(folder);
  // Callers build the reason before this runs, so errno is read before the removal can change it.
  const auto fail = [&](std::string reason) {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return std::unexpected(std::move(reason));
  };
  const auto image = base / "image";
  {
    // The inner scope closes the descriptor before mkfs.ext4 opens the image.
    platform::UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The shift turns megabytes into bytes (256 becomes 268435456). The file is sparse, taking
    // disk space only as blocks are written.
    if (!file || ::ftruncate(file.get(), static_cast<off_t>(megabytes) << 20) != 0)
      return fail(errnoText("making the image"));
  }
  const auto made = platform::runCommand({"mkfs.ext4", "-q", "-F", image.string()});
  if (!made || !made->exitedWith(0))
    return fail("mkfs.ext4 failed: " + (made ? made->standardError : made.error()));
  const auto point = base / "m";
  fs::create_directory(point);
  // mount(8) finds a free loop device and has it let go of the image once unmounted.
  const auto mounted = platform::runCommand(
      {"mount", "-t", "ext4", "-o", "loop,nodev", image.string(), point.string()});
  if (!mounted || !mounted->exitedWith(0))
    return fail("mounting the image failed: " +
                (mounted ? mounted->standardError : mounted.error()));
  ::chmod(point.c_str(), 0755);
  return std::unique_ptr<ScratchExt4>(new ScratchExt4(base, point));
}

// Unmounting comes first, as remove_all would otherwise descend into the mounted file system. The
// detach works even while files there are open.
ScratchExt4::~ScratchExt4() {
  ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace testing_support
