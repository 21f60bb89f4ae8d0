#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/endpointsecurity/linux/MountWatch.h"
#include "platform/io/UniqueFd.h"

namespace platform::es {

// Runs a MountWatch on a thread of its own, so that following mounts (however many a user makes)
// never holds the reader of launch events: it follows this process's namespace and every one it
// is asked to, reads what the kernel reports, and tells `findings` on its thread.
class MountFollower {
 public:
  MountFollower(std::vector<std::string> roots, MountWatch::Bounds bounds, MountFindings findings);
  ~MountFollower();
  MountFollower(const MountFollower&) = delete;
  MountFollower& operator=(const MountFollower&) = delete;

  // Whether mounts can be followed (nothing is followed otherwise).
  bool available() const { return watch_.available(); }
  // Follows this process's namespace from now on, on the follower's thread; once.
  void start();
  // Asks for the namespace open at `space` (its key `key`) to be followed, where process `pid`
  // was seen launching (through a mount of that namespace's own). Returns at once. Asks wait
  // with their namespace open, so their number is bounded (a user's that do not fit are asked
  // again at their next launch).
  void follow(UniqueFd space, std::uint64_t key, pid_t pid);
  // Whether nothing is to be done for namespace `key` (followed or refused). Safe from any
  // thread.
  bool settled(std::uint64_t key) const { return watch_.settled(key); }

 private:
  struct Ask {
    UniqueFd space;
    pid_t pid = 0;
    uid_t owner = 0;
  };
  void run();

  MountWatch watch_;  // on the follower's thread only, but for settled()
  UniqueFd wake_;
  std::mutex mutex_;
  std::map<std::uint64_t, Ask> asked_;  // under the mutex, by namespace
  bool stopping_ = false;               // under the mutex
  std::thread thread_;
};

}  // namespace platform::es
