#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/endpointsecurity/linux/MountWatch.h"
#include "platform/io/UniqueFd.h"

namespace platform::es {

// Runs a MountWatch on a thread of its own, so that following mounts (however many a user makes)
// never holds the reader of launch events: it follows this process's namespace and every one it
// is asked to, reads the kernel's mount reports, and hands each change to `apply` on its thread.
class MountFollower {
 public:
  // The devices watched now; what to do with what following found.
  using Known = std::function<std::set<dev_t>()>;
  using Apply = std::function<void(MountWatch::Changes)>;

  MountFollower(std::vector<std::string> roots, MountWatch::Bounds bounds, Known known,
                Apply apply);
  ~MountFollower();
  MountFollower(const MountFollower&) = delete;
  MountFollower& operator=(const MountFollower&) = delete;

  // Whether the kernel reports mounts (nothing is followed otherwise).
  bool available() const { return watch_.available(); }
  // Follows this process's namespace from now on, on the follower's thread; once.
  void start();
  // Asks for the namespace open at `space` to be followed, where process `pid` was seen
  // launching (through a mount of that namespace's own). Returns at once.
  void follow(UniqueFd space, pid_t pid);
  // Whether nothing is to be done for namespace `id` (followed or refused). Safe from any thread.
  bool settled(std::uint64_t id) const { return watch_.settled(id); }

 private:
  void run();

  MountWatch watch_;  // on the follower's thread only, but for settled()
  Known known_;
  Apply apply_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<std::pair<UniqueFd, pid_t>> asked_;  // under the mutex
  bool stopping_ = false;                          // under the mutex
  std::thread thread_;
};

}  // namespace platform::es
