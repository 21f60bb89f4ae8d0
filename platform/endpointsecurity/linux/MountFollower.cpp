#include "platform/endpointsecurity/linux/MountFollower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/log/Logger.h"

namespace platform::es {
namespace {

const Logger& log() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

}  // namespace

MountFollower::MountFollower(std::vector<std::string> roots, MountWatch::Bounds bounds, Known known,
                             Apply apply)
    : watch_(std::move(roots), bounds),
      known_(std::move(known)),
      apply_(std::move(apply)),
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
  if (!watch_.available() || !wake_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void MountFollower::follow(UniqueFd space, pid_t pid) {
  if (!thread_.joinable()) return;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = asked_.empty();
    asked_.emplace_back(std::move(space), pid);
  }
  const std::uint64_t one = 1;
  if (first && ::write(wake_.get(), &one, sizeof one) < 0)
    log().error("The mount follower cannot be woken: {}", std::strerror(errno));
}

void MountFollower::run() {
  apply_(watch_.followOwn(known_()));
  pollfd watched[] = {{wake_.get(), POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, std::size(watched), -1) < 0) {
      if (errno == EINTR) continue;
      log().fault("The mount follower stops: {}", std::strerror(errno));
      return;
    }
    if (watched[0].revents) {
      std::uint64_t count = 0;
      if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
        log().error("The mount follower's wake-up cannot be read: {}", std::strerror(errno));
      std::vector<std::pair<UniqueFd, pid_t>> asked;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        asked.swap(asked_);
      }
      for (auto& [space, pid] : asked) apply_(watch_.follow(std::move(space), pid, known_()));
    }
    if (watched[1].revents) apply_(watch_.readReports(known_()));
  }
}

}  // namespace platform::es
