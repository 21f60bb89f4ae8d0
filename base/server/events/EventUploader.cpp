#include "base/server/events/EventUploader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSpoolFolders.h"
#include "platform/files/AtomicFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

// Staging lives beside "Ready", on the same file system, where the uploader never looks.
constexpr const char* kStagingFolder = ".staging";

std::string systemError(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Creates the folder and any missing parents with the given mode; folders already there are
// left as they are.
std::expected<void, std::string> ensureFolder(const std::filesystem::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(folder.string() + " is not a folder");
  }
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto parent = ensureFolder(folder.parent_path(), 0755); !parent) return parent;
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected("Could not create the folder " + folder.string() + ": " +
                           systemError(errno));
  return {};
}

// The per-event staging folder, removed with what it holds however the send ends.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> create(const std::filesystem::path& parent,
                                                          const std::string& name) {
    std::string pattern = (parent / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected("Could not create a staging folder in " + parent.string() + ": " +
                             systemError(errno));
    return StagingFolder(pattern);
  }
  StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace

EventUploader::EventUploader(const AgentConfiguration& configuration)
    : eventsFolder_(std::filesystem::path(configuration.agentDirectory()) /
                    EventSpoolFolders::transfer / EventSpoolFolders::ready),
      logger_(commonLogger(LogCategory::eventTransport)) {}

bool EventUploader::sendEvent(const Uuid& id, const std::string& signedXML) const {
  const std::string name = id.uuidString() + std::string(kFileSuffix);
  const auto write = [&](const std::filesystem::path& staged) -> std::expected<void, std::string> {
    if (auto written = platform::writeFileAtomically(staged, signedXML); !written)
      return std::unexpected("Could not write " + staged.string() + ": " +
                             written.error().message());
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
  const std::string name = id.uuidString() + std::string(kFileSuffix);
  const auto writeStaged =
      [&](const std::filesystem::path& staged) -> std::expected<void, std::string> {
    platform::UniqueFd fd(
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The mode writeFileAtomically gives, whatever the umask.
    if (!fd || ::fchmod(fd.get(), 0644) != 0)
      return std::unexpected("Could not create " + staged.string() + ": " + systemError(errno));
    // The writer logged why it failed.
    if (!write(fd.get())) return std::unexpected("the event was not written");
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
      return std::unexpected("Could not write " + staged.string() + ": " + systemError(errno));
    return {};
  };
  if (auto spooled = spool(name, writeStaged); !spooled) {
    logger_.error("Error in EventUploader.sendEvent: {}", spooled.error());
    return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> EventUploader::scratchFolder() const {
  const auto staging = platform::SystemRoot::resolve(eventsFolder_).parent_path() / kStagingFolder;
  if (auto made = ensureFolder(staging, 0700); !made) return std::unexpected(made.error());
  return staging;
}

bool EventUploader::holdsEvent(const Uuid& id) const {
  const auto transfer = platform::SystemRoot::resolve(eventsFolder_).parent_path();
  const auto name = id.uuidString() + std::string(kFileSuffix);
  return std::ranges::any_of(EventSpoolFolders::all, [&](std::string_view folder) {
    std::error_code error;
    return std::filesystem::exists(transfer / folder / name, error);
  });
}

std::expected<void, std::string> EventUploader::spool(
    const std::string& name,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& write)
    const {
  const auto ready = platform::SystemRoot::resolve(eventsFolder_);
  const auto staging = ready.parent_path() / kStagingFolder;
  if (auto made = ensureFolder(ready, 0755); !made) return made;
  if (auto made = ensureFolder(staging, 0700); !made) return made;

  auto folder = StagingFolder::create(staging, name);
  if (!folder) return std::unexpected(folder.error());
  const auto staged = folder->path() / name;
  if (auto written = write(staged); !written) return written;
  if (auto moved = platform::moveWithoutReplacing(staged, ready / name); !moved)
    return std::unexpected("Could not move " + name + " into " + ready.string() + ": " +
                           moved.error().message());
  return {};
}

}  // namespace zv
