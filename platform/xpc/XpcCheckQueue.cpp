/*
 * Runs checks on a bounded number of workers, fairly between users. post() files a check under its
 * uid and starts a worker if there is room; work() runs one check for the user at the front of
 * turns_, then sends that user to the back if more wait. mutex_ is released while callbacks run.
 */
#include "platform/xpc/XpcCheckQueue.h"

#include <vector>

#include "platform/log/Logger.h"
#include "platform/xpc/XpcThreads.h"

namespace platform {
namespace {

// The queue whose check runs on this thread, so that stop() called from a check does not wait
// for itself.
thread_local const XpcCheckQueue* checkingHere = nullptr;

}  // namespace

std::shared_ptr<XpcCheckQueue> XpcCheckQueue::make(std::size_t workers) {
  return std::make_shared<XpcCheckQueue>(Private{}, std::max<std::size_t>(workers, 1));
}

void XpcCheckQueue::post(uid_t uid, std::function<void()> check, std::function<void()> dropped) {
  {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      if (dropped) dropped();
      return;
    }
    auto& queue = waiting_[uid];
    queue.push_back(Check{std::move(check), std::move(dropped)});
    // A user stands in turns_ at most once, and not while their check runs; a second entry would
    // let two of their checks overlap.
    if (queue.size() == 1 && !checking_.contains(uid)) turns_.push_back(uid);
    if (running_ >= workers_ || turns_.empty()) return;
    ++running_;
  }
  if (!startWorker()) work();  // no thread to be had: the caller runs the checks itself
}

bool XpcCheckQueue::startWorker() {
  auto started = XpcThreads::start("xpc-check", [self = shared_from_this()] { self->work(); });
  if (started) return true;
  Logger("com.velmora.zv.common", "xpctransport")
      .notice("A caller check runs on the listener's own thread: {}", started.error().message());
  return false;
}

void XpcCheckQueue::work() {
  const auto* previous = std::exchange(checkingHere, this);
  std::unique_lock lock(mutex_);
  while (!turns_.empty()) {
    const uid_t uid = turns_.front();
    turns_.pop_front();
    auto& queue = waiting_[uid];
    auto check = std::move(queue.front());
    queue.pop_front();
    checking_.insert(uid);
    lock.unlock();
    check.run();
    check = {};  // what the check holds goes before the next one starts
    lock.lock();
    checking_.erase(uid);
    // Looked up anew, since stop() may have cleared the map while the check ran.
    if (auto found = waiting_.find(uid); found != waiting_.end()) {
      if (found->second.empty())
        waiting_.erase(found);
      else
        turns_.push_back(uid);
    }
  }
  // Lowered under the same lock that saw turns_ empty, so the next post() finds room and starts a
  // worker.
  --running_;
  lock.unlock();
  idle_.notify_all();
  checkingHere = previous;
}

void XpcCheckQueue::stop() {
  std::vector<Check> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [uid, queue] : waiting_)
      for (auto& check : queue) dropped.push_back(std::move(check));
    waiting_.clear();
    turns_.clear();
  }
  for (auto& check : dropped)
    if (check.dropped) check.dropped();
}

void XpcCheckQueue::stopAndWait() {
  stop();
  std::unique_lock lock(mutex_);
  // With two workers running and one of them calling, the wait ends once running_ is 1.
  const std::size_t own = checkingHere == this ? 1 : 0;
  idle_.wait(lock, [&] { return running_ <= own; });
}

}  // namespace platform
