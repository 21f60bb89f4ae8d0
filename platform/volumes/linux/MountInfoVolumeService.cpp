#include "platform/volumes/linux/MountInfoVolumeService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/volumes/MountTable.h"

namespace platform {
namespace {

// The whole table at once; mountinfo is generated on read and may be long.
std::string readAll(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[16384];
  while (true) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::shared_ptr<VolumeService> makeSystemVolumeService() {
  return std::make_shared<MountInfoVolumeService>();
}

MountInfoVolumeService::MountInfoVolumeService(std::string mountInfoPath)
    : path_(std::move(mountInfoPath)) {}

MountInfoVolumeService::~MountInfoVolumeService() { stopObserving(); }

std::vector<Volume> MountInfoVolumeService::mountedVolumes() {
  const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return volumesFromMountInfo(readAll(fd.get()), systemBlockDeviceFacts);
}

void MountInfoVolumeService::startObserving(Observer observer) {
  stopObserving();
  std::lock_guard lock(mutex_);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // The table the changes are measured from is read before this returns, so that a caller who
  // lists the volumes next misses no change made after it asked to observe.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  auto current = volumesFromMountInfo(readAll(fd.get()), systemBlockDeviceFacts);
  thread_ = std::thread(
      [this, observer = std::move(observer), fd = std::move(fd),
       current = std::move(current)]() mutable { watch(observer, fd, std::move(current)); });
}

void MountInfoVolumeService::stopObserving() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  // An observer that drops the last owner from a notice stops the watch from its own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
  wake_ = UniqueFd();
}

void MountInfoVolumeService::watch(const Observer& observer, const UniqueFd& fd,
                                   std::vector<Volume> current) {
  while (true) {
    pollfd fds[2] = {{fd.get(), POLLPRI, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLPRI | POLLERR)) == 0) continue;
    auto next = volumesFromMountInfo(readAll(fd.get()), systemBlockDeviceFacts);
    reportVolumeChanges(current, next, observer);
    current = std::move(next);
  }
}

}  // namespace platform
