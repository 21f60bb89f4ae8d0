#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/volumes/VolumeService.h"

namespace platform {

// The volumes of a mountinfo file (this process's: /proc/self/mountinfo). The kernel marks the
// file with POLLPRI whenever the table changes; a thread waits for that, reads the table again
// and reports the difference.
class MountInfoVolumeService final : public VolumeService {
 public:
  explicit MountInfoVolumeService(std::string mountInfoPath = "/proc/self/mountinfo");
  ~MountInfoVolumeService() override;

  std::vector<Volume> mountedVolumes() override;
  void startObserving(Observer observer) override;
  void stopObserving() override;

 private:
  void watch(const Observer& observer, const UniqueFd& fd, std::vector<Volume> current);

  std::string path_;
  std::mutex mutex_;
  std::thread thread_;
  UniqueFd wake_;  // an eventfd that ends the watch
};

}  // namespace platform
