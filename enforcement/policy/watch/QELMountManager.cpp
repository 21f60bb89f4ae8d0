/*
 * Keeps a map of mounted volumes by mount path, filled from a first listing and then from mount
 * and unmount notices. Both sources go through addMountItem(), which turns a volume into an item
 * and works out the UNC path of a network volume. A mutex guards the map, so notices and readers
 * may come from different threads.
 */
#include "enforcement/policy/watch/QELMountManager.h"

#include <algorithm>

#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

std::shared_ptr<QELMountManager> QELMountManager::create(
    std::shared_ptr<platform::VolumeService> volumes) {
  std::shared_ptr<QELMountManager> manager(new QELMountManager(std::move(volumes)));
  // The callbacks hold only a weak pointer: a strong one would let the volume service keep the
  // manager alive, and a notice that comes after the manager is gone does nothing.
  std::weak_ptr<QELMountManager> weak = manager;
  manager->volumes_->startObserving({[weak](const platform::Volume& volume) {
                                       if (auto self = weak.lock()) self->didMount(volume);
                                     },
                                     [weak](const std::string& mountPath) {
                                       if (auto self = weak.lock()) self->didUnmount(mountPath);
                                     }});
  // Listed after observing starts, so that no change in between is lost.
  manager->buildMountItems();
  return manager;
}

QELMountManager::QELMountManager(std::shared_ptr<platform::VolumeService> volumes)
    : volumes_(std::move(volumes)), log_(qelLogger(LogCategory::mountManager)) {}

QELMountManager::~QELMountManager() { volumes_->stopObserving(); }

std::map<std::string, QELMountItem> QELMountManager::mountItems() const {
  std::lock_guard lock(mutex_);
  return currentMountItems_;
}

void QELMountManager::buildMountItems() {
  for (const auto& volume : volumes_->mountedVolumes()) addMountItem(volume);
}

void QELMountManager::addMountItem(const platform::Volume& volume) {
  QELMountItem item{.local = volume.local,
                    .internal = volume.internal,
                    .rootVolume = volume.rootVolume,
                    .removableVolume = volume.removable,
                    .volumeName = volume.volumeName,
                    .mountPath = volume.mountPath};
  if (item.network()) {
    // Without a host no UNC path can be built, so the volume is not added; an item already stored
    // for that path stays as it was.
    if (volume.remountHost.empty()) {
      log_.error("Failed to get 'NSURLVolumeURLForRemountingKey' for mount item '{}'.",
                 volume.mountPath);
      return;
    }
    std::string share = volume.remountPath;
    std::replace(share.begin(), share.end(), '/', '\\');
    // Host "server" and remount path "/share/docs" give "\\server\share\docs"; the path's own
    // leading slash separates host and share.
    item.uncPath = "\\\\" + volume.remountHost + share;
  }
  std::lock_guard lock(mutex_);
  log_.debug("Mount Manager - Adding '{}' mount item '{}'.", item.mountPath, item.description());
  // A volume that is both listed and announced while the manager is being created ends up as one
  // item, the later one overwriting the earlier.
  currentMountItems_.insert_or_assign(item.mountPath, item);
}

void QELMountManager::removeMountItem(const std::string& mountPath) {
  // Done before the lock is taken, so the controller's work does not run under this mutex. With no
  // controller registered, the lookup logs a fault and the item is still removed.
  if (const auto controller = ServiceContainer::getService<IExecutionControllerService>())
    controller->removeCandidateForMountPath(mountPath);
  std::lock_guard lock(mutex_);
  log_.debug("Mount Manager - Removing mount item '{}'.", mountPath);
  currentMountItems_.erase(mountPath);
}

void QELMountManager::didMount(const platform::Volume& volume) {
  log_.info("Received notification that path ({}) was mounted.", volume.mountPath);
  addMountItem(volume);
}

void QELMountManager::didUnmount(const std::string& mountPath) {
  log_.info("Received notification that path ({}) was unmounted.", mountPath);
  removeMountItem(mountPath);
}

}  // namespace qel
