/*
 * Puts signed events into the spool's "Ready" folder in such a way that a file shows up there only
 * once it is fully written. Both send calls end in spool(), which opens the folders, lets a writer
 * fill a StagedFile in the staging folder, then syncs it and renames it into "Ready". Errors
 * travel up as text and are logged by the send calls, which return false. scratchFolder() offers
 * the staging folder to callers, and holdsEvent() looks for an event's file name throughout the
 * spool.
 */
#include "base/server/events/EventUploader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSpoolFolders.h"
#include "platform/files/ScratchFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

// Staging lives beside "Ready", on the same file system, where the uploader never looks.
constexpr std::string_view kStagingFolder = ".staging";

std::string systemError(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The file an event is written into before it moves into "Ready", under a name of its own in
// the staging folder; removed however the send ends, unless it moved.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> create(int folder,
                                                       const std::filesystem::path& folderPath,
                                                       const std::string& name) {
    // One generator per thread needs no lock, and the process id in the name keeps processes
    // apart: process 4711 stages the file N as N.4711- followed by a random number.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto staged = name + "." + std::to_string(::getpid()) + "-" + std::to_string(random());
      platform::UniqueFd fd(::openat(folder, staged.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      // O_EXCL refuses a name already in use, and then another number is drawn, up to 100 times in
      // all; any other error ends the attempt at once.
      if (!fd && errno == EEXIST) continue;
      // The mode writeFileAtomically gives, whatever the umask.
      if (!fd || ::fchmod(fd.get(), 0644) != 0) {
        // Saved before unlinkat() can overwrite it. The file is removed by hand because no
        // StagedFile owns it yet.
        const int error = errno;
        if (fd) ::unlinkat(folder, staged.c_str(), 0);
        return std::unexpected("Could not create " + (folderPath / staged).string() + ": " +
                               systemError(error));
      }
      return StagedFile(folder, std::move(staged), std::move(fd));
    }
    return std::unexpected("Could not create a staging file in " + folderPath.string());
  }
  StagedFile(StagedFile&& other) noexcept
      : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    // A moved-from string is not guaranteed to be empty, and with a name left in it the destructor
    // of `other` would delete the file that now belongs to this object.
    other.name_.clear();
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  int descriptor() const { return fd_.get(); }
  // Synced, then moved into `to` under `name`, never over a file already there.
  std::expected<void, int> moveInto(int to, const std::string& name) {
    // The content is synced before the name appears in "Ready", so a power cut cannot leave a
    // finished name on unfinished data. release() gives up ownership, so the descriptor is not
    // closed a second time, and an error from close() is still reported.
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) return std::unexpected(errno);
    // Fails with EEXIST when `to` already holds `name`: sending an event id again while its first
    // file still lies in "Ready" reports a failure and keeps that first file.
    if (::syscall(SYS_renameat2, folder_, name_.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(errno);
    name_.clear();
    return {};
  }

 private:
  StagedFile(int folder, std::string name, platform::UniqueFd fd)
      : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}
  // Borrowed, not owned: the destructor unlinks through this descriptor, so the folder must stay
  // open for longer than the staged file lives.
  int folder_;
  // Empty once the file has been moved or handed to another object; the destructor removes
  // whatever name is left here.
  std::string name_;
  platform::UniqueFd fd_;
};

}  // namespace

EventUploader::EventUploader(const AgentConfiguration& configuration)
    : eventsFolder_(std::filesystem::path(configuration.agentDirectory()) /
                    EventSpoolFolders::transfer / EventSpoolFolders::ready),
      logger_(commonLogger(LogCategory::eventTransport)) {}

bool EventUploader::sendEvent(const Uuid& id, const std::string& signedXML) const {
  const std::string name = id.uuidString() + std::string(kFileSuffix);
  const auto write = [&](int fd) -> std::expected<void, std::string> {
    if (auto written = platform::writeAll(fd, signedXML); !written)
      return std::unexpected("Could not write " + name + ": " + written.error().message());
    return {};
  };
  if (auto spooled = spool(name, write); !spooled) {
    logger_.error("Error in EventUploader.sendEvent: {}", spooled.error());
    return false;
  }
  return true;
}

bool EventUploader::sendEventWrittenBy(const Uuid& id,
                                       const std::function<bool(int fd)>& write) const {
  const auto writeStaged = [&](int fd) -> std::expected<void, std::string> {
    // The writer logged why it failed.
    if (!write(fd)) return std::unexpected("the event was not written");
    return {};
  };
  if (auto spooled = spool(id.uuidString() + std::string(kFileSuffix), writeStaged); !spooled) {
    logger_.error("Error in EventUploader.sendEvent: {}", spooled.error());
    return false;
  }
  return true;
}

// Goes two levels up from the resolved events folder: A/Transfer/Ready gives A.
std::filesystem::path EventUploader::agentDirectory() const {
  return platform::SystemRoot::resolve(eventsFolder_).parent_path().parent_path();
}

// The folder is opened just to create it when missing and to refuse a link; the descriptor is
// closed on return, and the caller gets the path.
std::expected<std::filesystem::path, std::string> EventUploader::scratchFolder() const {
  auto staging = EventSpoolFolders::openFolder(agentDirectory(), kStagingFolder, 0700);
  if (!staging) return std::unexpected(staging.error());
  return agentDirectory() / EventSpoolFolders::transfer / kStagingFolder;
}

// False is also the answer when "Transfer" cannot be opened, so it does not prove that the event
// was never spooled. The staging folder is not among those searched, so an event still being
// written does not count.
bool EventUploader::holdsEvent(const Uuid& id) const {
  const auto transfer = agentDirectory() / EventSpoolFolders::transfer;
  const platform::UniqueFd folder(
      ::open(transfer.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  const auto name = id.uuidString() + std::string(kFileSuffix);
  // "Ready" is searched before "InProgress", so a file taken up by the uploader between the two
  // lookups is still met in the second.
  return std::ranges::any_of(EventSpoolFolders::all, [&](std::string_view spoolFolder) {
    const platform::UniqueFd held(::openat(folder.get(), std::string(spoolFolder).c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    return held && ::fstatat(held.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

std::expected<void, std::string> EventUploader::spool(
    const std::string& name,
    const std::function<std::expected<void, std::string>(int fd)>& write) const {
  // `ready` and `stagingPath` only word the error texts; the file operations go through the opened
  // descriptors.
  const auto ready = platform::SystemRoot::resolve(eventsFolder_);
  // Opened before anything is staged, so an unusable "Ready" is reported without an event having
  // been written.
  auto readyFolder =
      EventSpoolFolders::openFolder(agentDirectory(), EventSpoolFolders::ready, 0755);
  if (!readyFolder) return std::unexpected(readyFolder.error());
  auto staging = EventSpoolFolders::openFolder(agentDirectory(), kStagingFolder, 0700);
  if (!staging) return std::unexpected(staging.error());
  const auto stagingPath = ready.parent_path() / kStagingFolder;
  auto staged = StagedFile::create(staging->get(), stagingPath, name);
  if (!staged) return std::unexpected(staged.error());
  // From here on, a return on failure destroys `staged`, whose destructor takes the partly written
  // or unmoved file away. `staging` is declared earlier and is thus closed later, as that removal
  // needs it.
  if (auto written = write(staged->descriptor()); !written) return written;
  if (auto moved = staged->moveInto(readyFolder->get(), name); !moved)
    return std::unexpected("Could not move " + name + " into " + ready.string() + ": " +
                           systemError(moved.error()));
  // The name in "Ready" survives a power cut.
  ::fsync(readyFolder->get());
  return {};
}

}  // namespace zv
