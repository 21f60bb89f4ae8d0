#include "platform/process/BackgroundThreads.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;

  // Destroying a joinable thread would end the process: the ones still running at exit are let go.
  ~Registry() {
    for (auto& [id, thread] : threads)
      if (thread.joinable()) thread.detach();
  }

  // Takes out the threads whose work is over (or all but the calling one).
  std::vector<std::thread> takeLocked(bool all) {
    std::vector<std::thread> taken;
    if (all) {
      const auto self = std::this_thread::get_id();
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->first == self) {
          ++it;
          continue;
        }
        taken.push_back(std::move(it->second));
        it = threads.erase(it);
      }
      std::erase_if(ended, [&](std::thread::id id) { return id != self; });
      return taken;
    }
    for (const auto id : ended) {
      auto found = threads.find(id);
      if (found == threads.end()) continue;
      taken.push_back(std::move(found->second));
      threads.erase(found);
    }
    ended.clear();
    return taken;
  }
};

Registry& registry() {
  static Registry shared;
  return shared;
}

void joinEach(std::vector<std::thread>& threads) {
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace

void BackgroundThreads::start(const char* name, std::function<void()> work) {
  auto& shared = registry();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(shared.mutex);
    ended = shared.takeLocked(false);
    // Made under the lock, so the thread's end always finds itself registered.
    std::thread thread([name = std::string(name), work = std::move(work), &shared]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      work();
      work = nullptr;  // what the work holds goes before the thread counts as ended
      std::lock_guard lock(shared.mutex);
      // One joinAll() already took may not be listed: its id may soon name another thread.
      const auto self = std::this_thread::get_id();
      if (shared.threads.contains(self)) shared.ended.push_back(self);
    });
    shared.threads.emplace(thread.get_id(), std::move(thread));
  }
  joinEach(ended);
}

void BackgroundThreads::joinAll() {
  auto& shared = registry();
  while (true) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(shared.mutex);
      taken = shared.takeLocked(true);
    }
    if (taken.empty()) return;
    joinEach(taken);
  }
}

}  // namespace platform
