#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace platform {

// Runs a listener's caller checks away from the strand that takes its connections, so that a
// slow check (a peer with a huge memory map) holds up nobody's connection but its own user's:
// each user's checks run one at a time and in order, the users with checks waiting take turns,
// and at most `workers` threads run them. The threads end when nothing waits.
class XpcCheckQueue : public std::enable_shared_from_this<XpcCheckQueue> {
 public:
  struct Private {};
  XpcCheckQueue(Private, std::size_t workers) : workers_(workers) {}
  static std::shared_ptr<XpcCheckQueue> make(std::size_t workers);

  // Queues a check of a connection of the user. Once the queue has stopped, `dropped` runs in
  // its place, on this thread or in stop().
  void post(uid_t uid, std::function<void()> check, std::function<void()> dropped);
  // Drops every check still waiting (running its `dropped`); later ones are dropped as they come.
  void stop();
  // The same, and returns once no check runs any more, unless a check calls it: that one is not
  // waited for.
  void stopAndWait();

 private:
  struct Check {
    std::function<void()> run;
    std::function<void()> dropped;
  };
  void work();
  bool startWorker();

  const std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<uid_t, std::deque<Check>> waiting_;
  std::set<uid_t> checking_;  // users with a check under way
  std::deque<uid_t> turns_;   // users with checks waiting and none under way, in turn
  std::size_t running_ = 0;   // worker threads
  bool stopped_ = false;
};

}  // namespace platform
