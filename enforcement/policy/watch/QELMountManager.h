#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/policy/watch/QELMountItem.h"
#include "platform/log/Logger.h"
#include "platform/volumes/VolumeService.h"

namespace qel {

// The mounted volumes the drive-type rules of the file specification filter walk, by mount
// path, kept up to date from the volume layer's mount and unmount notices. A volume that is
// unmounted also takes the pending copy candidates from it with it (the execution controller
// registered in the service container forgets them). Pseudo file systems never appear; the
// layer tells local, internal, removable and network volumes apart.
class QELMountManager : public std::enable_shared_from_this<QELMountManager> {
 public:
  // Lists the volumes mounted now and follows changes until the manager goes.
  static std::shared_ptr<QELMountManager> create(std::shared_ptr<platform::VolumeService> volumes);
  ~QELMountManager();
  QELMountManager(const QELMountManager&) = delete;
  QELMountManager& operator=(const QELMountManager&) = delete;

  // A copy, taken under the lock.
  std::map<std::string, QELMountItem> mountItems() const;

  void buildMountItems();
  void addMountItem(const platform::Volume& volume);
  void removeMountItem(const std::string& mountPath);
  void didMount(const platform::Volume& volume);
  void didUnmount(const std::string& mountPath);

 private:
  explicit QELMountManager(std::shared_ptr<platform::VolumeService> volumes);

  std::shared_ptr<platform::VolumeService> volumes_;
  platform::Logger log_;
  mutable std::mutex mutex_;
  std::map<std::string, QELMountItem> currentMountItems_;
};

}  // namespace qel
