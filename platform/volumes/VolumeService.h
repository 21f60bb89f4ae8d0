#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One mounted volume and its kind. Network volumes are neither local nor internal and carry
// the host and path they are mounted from; a local volume is removable when its disk says so,
// and internal unless it hangs off USB.
struct Volume {
  std::string mountPath;
  std::string volumeName;
  std::string fileSystemType;
  bool local = true;
  bool internal = true;
  bool removable = false;
  bool rootVolume = true;
  std::string remountHost;
  std::string remountPath;

  friend bool operator==(const Volume&, const Volume&) = default;
};

// The mounted volumes and notices of mounts and unmounts (stands in for the workspace's
// notifications and the volume resource values). Pseudo file systems are never listed.
class VolumeService {
 public:
  struct Observer {
    std::function<void(const Volume&)> didMount;
    std::function<void(const std::string& mountPath)> didUnmount;
  };

  virtual ~VolumeService() = default;
  virtual std::vector<Volume> mountedVolumes() = 0;
  // One observer at a time; notices come on the service's own thread (the scripted service:
  // on the caller's) until stopObserving returns.
  virtual void startObserving(Observer observer) = 0;
  virtual void stopObserving() = 0;
};

// The mount table of this system: /proc/self/mountinfo through libmount.
std::shared_ptr<VolumeService> makeSystemVolumeService();

}  // namespace platform
