/*
 * Keeps one backend behind a mutex, creating the Linux one on first use. Installing another
 * releases the old one, so fetch the reference again afterwards.
 */
#include "platform/system/MachineFacts.h"

#include <mutex>

#include "platform/system/linux/LinuxMachineFacts.h"

namespace platform {
namespace {
std::mutex mutex;
std::shared_ptr<MachineFacts>& current() {
  static std::shared_ptr<MachineFacts> facts;
  return facts;
}
}  // namespace

MachineFacts& machineFacts() {
  std::lock_guard lock(mutex);
  if (!current()) current() = std::make_shared<LinuxMachineFacts>();
  return *current();
}

void setMachineFactsForTesting(std::shared_ptr<MachineFacts> facts) {
  std::lock_guard lock(mutex);
  current() = std::move(facts);
}

}  // namespace platform
