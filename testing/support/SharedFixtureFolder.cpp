/*
 * Makes a named fixture folder once and lets processes share it, using two files beside it: a lock
 * that admits one maker at a time and a marker that says the folder is complete. The marker is
 * checked under the lock and written last, so a folder without one counts as unfinished.
 */
#include "testing/support/SharedFixtureFolder.h"

#include <fcntl.h>
#include <sys/file.h>

#include <stdexcept>

#include "platform/io/UniqueFd.h"
#include "testing/support/Locations.h"

namespace testing_support {
namespace {

// Holds an exclusive lock on a file for the life of the value.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file)
      : descriptor_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // flock waits until the current holder's descriptor is closed, which the kernel also does when
    // that process dies.
    if (!descriptor_ || ::flock(descriptor_.get(), LOCK_EX) != 0)
      throw std::runtime_error("cannot lock " + file.string());
  }

 private:
  platform::UniqueFd descriptor_;
};

}  // namespace

std::filesystem::path sharedFixtureFolder(
    const std::string& name, const std::function<void(const std::filesystem::path&)>& make) {
  const auto parent = buildDirectory() / "test-fixtures";
  std::filesystem::create_directories(parent);
  const auto folder = parent / name;
  // Beside the folder, not in it, so that make starts with an empty folder and copies do not carry
  // the marker.
  const auto done = parent / (name + ".done");
  FileLock lock(parent / (name + ".lock"));
  if (std::filesystem::exists(done)) return folder;
  // A process that failed half-way left an unfinished folder behind: start again.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // If make throws, the marker is not written and the next caller starts afresh.
  make(folder);
  if (!platform::UniqueFd(::open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)))
    throw std::runtime_error("cannot mark " + folder.string() + " as made");
  return folder;
}

// Files present only in the target stay there.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace testing_support
