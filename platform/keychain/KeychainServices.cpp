/*
 * Keeps the one services object of the process, made on first request under a mutex, so that
 * concurrent first callers share it.
 */
#include "platform/keychain/KeychainServices.h"

#include <unistd.h>

#include <mutex>

#include "platform/keychain/linux/LinuxKeychainServices.h"

namespace platform {
namespace {

std::mutex sharedMutex;
std::shared_ptr<KeychainServices> sharedServices;

}  // namespace

std::shared_ptr<KeychainServices> KeychainServices::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedServices) {
    // When processUser() gives nothing, the effective ids stand in, with the last field empty.
    const auto user =
        LinuxKeychainServices::processUser().value_or(KeychainUser{::geteuid(), ::getegid(), {}});
    sharedServices = std::make_shared<LinuxKeychainServices>(user);
  }
  return sharedServices;
}

void KeychainServices::setShared(std::shared_ptr<KeychainServices> services) {
  std::lock_guard lock(sharedMutex);
  sharedServices = std::move(services);
}

}  // namespace platform
