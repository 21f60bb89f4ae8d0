#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/volumes/MountTable.h"
#include "platform/volumes/VolumeService.h"

namespace platform {

// A mount table fed as mountinfo lines by a test, with the block facts of its devices; each
// new table reports its difference to the observer at once, on the caller's thread.
class ScriptedVolumeService final : public VolumeService {
 public:
  explicit ScriptedVolumeService(std::map<std::string, BlockDeviceFacts> devices = {});

  void setMountInfo(const std::string& lines);

  std::vector<Volume> mountedVolumes() override;
  void startObserving(Observer observer) override;
  void stopObserving() override;

 private:
  std::map<std::string, BlockDeviceFacts> devices_;
  std::mutex mutex_;
  std::vector<Volume> volumes_;
  Observer observer_;
};

}  // namespace platform
