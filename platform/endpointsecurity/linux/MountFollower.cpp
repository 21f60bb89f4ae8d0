/*
 * Hands namespaces from the threads that ask to the one thread that works the MountWatch. follow()
 * puts an ask in a bounded map and wakes the thread through an eventfd; run() takes the whole map
 * at once and follows each namespace without holding the mutex. The destructor uses the same
 * wake-up to end the thread.
 */
#include "platform/endpointsecurity/linux/MountFollower.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/log/Logger.h"

namespace platform::es {
namespace {

// Namespaces waiting to be followed at once: of all users, and of one.
constexpr std::size_t kMostAsked = 64;
constexpr std::size_t kMostAskedOfUser = 8;

const Logger& log() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

}  // namespace

MountFollower::MountFollower(std::vector<std::string> roots, MountWatch::Bounds bounds,
                             MountFindings findings)
    : watch_(std::move(roots), bounds, std::move(findings)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MountFollower::~MountFollower() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0)
    log().error("The mount follower cannot be woken: {}", std::strerror(errno));
  if (thread_.joinable()) thread_.join();
}

void MountFollower::start() {
  // A thread already running makes a second call do nothing.
  if (!watch_.available() || !wake_ || thread_.joinable()) return;
  if (!watch_.setWaker(wake_.get())) {
    log().error("Mounts made after the start are not watched: {}", std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void MountFollower::follow(UniqueFd space, std::uint64_t key, pid_t pid) {
  if (!thread_.joinable()) return;
  const auto owner = mountNamespaceOwner(space.get());
  if (!owner) return;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // For a key already waiting the earlier ask stays. Eight owners with 8 asks each fill all 64
    // places.
    if (asked_.contains(key) || asked_.size() >= kMostAsked) return;
    const auto ofOwner = std::count_if(asked_.begin(), asked_.end(), [&](const auto& entry) {
      return entry.second.owner == *owner;
    });
    if (static_cast<std::size_t>(ofOwner) >= kMostAskedOfUser) return;
    // Only the ask that finds the map empty wakes the thread, which takes any later ones along
    // with it.
    first = asked_.empty();
    asked_.emplace(key, Ask{std::move(space), pid, *owner});
  }
  const std::uint64_t one = 1;
  if (first && ::write(wake_.get(), &one, sizeof one) < 0)
    log().error("The mount follower cannot be woken: {}", std::strerror(errno));
}

void MountFollower::run() {
  watch_.followOwn();
  while (watch_.available()) {
    const auto untilCheck = watch_.untilCheck();
    if (watch_.waitAndFollow(untilCheck)) {
      std::uint64_t count = 0;
      // The wake-up is cleared before the map is taken: an ask added after the swap finds the map
      // empty and signals anew. In the opposite order its signal could be swallowed and the ask
      // left waiting.
      if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
        log().error("The mount follower's wake-up cannot be read: {}", std::strerror(errno));
      std::map<std::uint64_t, Ask> asked;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        asked.swap(asked_);
      }
      for (auto& [key, ask] : asked) watch_.follow(std::move(ask.space), ask.pid);
    }
    // A wait that ended early leaves time until the check, so it is not made in this round.
    if (untilCheck && watch_.untilCheck() == std::chrono::milliseconds(0)) watch_.checkNamespaces();
  }
}

}  // namespace platform::es
