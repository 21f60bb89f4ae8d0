/*
 * Turns mountinfo text into volumes, keeps them as the current table, and passes the difference
 * from the previous table to the observer before setMountInfo returns.
 */
#include "platform/volumes/ScriptedVolumeService.h"

#include <utility>

namespace platform {

ScriptedVolumeService::ScriptedVolumeService(std::map<std::string, BlockDeviceFacts> devices)
    : devices_(std::move(devices)) {}

void ScriptedVolumeService::setMountInfo(const std::string& lines) {
  auto next = volumesFromMountInfo(lines, [this](const std::string& device) {
    const auto found = devices_.find(device);
    return found == devices_.end() ? std::nullopt : std::optional(found->second);
  });
  std::vector<Volume> before;
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(volumes_, next);
    // Copied out so that the notices run without the lock: an observer may call mountedVolumes or
    // stopObserving, which take the same non-recursive mutex.
    observer = observer_;
  }
  reportVolumeChanges(before, next, observer);
}

std::vector<Volume> ScriptedVolumeService::mountedVolumes() {
  std::lock_guard lock(mutex_);
  return volumes_;
}

void ScriptedVolumeService::startObserving(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void ScriptedVolumeService::stopObserving() {
  std::lock_guard lock(mutex_);
  observer_ = {};
}

}  // namespace platform
