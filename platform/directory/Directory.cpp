#include "platform/directory/Directory.h"

#include <mutex>

#include "platform/directory/linux/AccountFilesDirectory.h"

namespace platform {
namespace {
std::mutex mutex;
std::shared_ptr<DirectoryService>& current() {
  static std::shared_ptr<DirectoryService> service;
  return service;
}
}  // namespace

DirectoryService& directoryService() {
  std::lock_guard lock(mutex);
  if (!current()) current() = std::make_shared<AccountFilesDirectory>();
  return *current();
}

void setDirectoryServiceForTesting(std::shared_ptr<DirectoryService> service) {
  std::lock_guard lock(mutex);
  current() = std::move(service);
}

}  // namespace platform
