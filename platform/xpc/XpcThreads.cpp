#include "platform/xpc/XpcThreads.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::thread::id, std::thread> running;
  // The last thread to end, not joined yet: the next one to end joins it.
  std::thread last;
};

// Never destroyed: threads may still end while the process exits.
Registry& registry() {
  static auto* shared = new Registry();
  return *shared;
}

// The thread's own last step: it becomes the one the next thread (or joinAll) joins, and joins
// the one before it, which has nothing left to run but its end.
void ending() {
  auto& shared = registry();
  std::thread previous;
  {
    std::lock_guard lock(shared.mutex);
    auto found = shared.running.find(std::this_thread::get_id());
    previous = std::exchange(shared.last, std::move(found->second));
    shared.running.erase(found);
  }
  shared.ended.notify_all();
  if (previous.joinable()) previous.join();
}

}  // namespace

std::expected<void, std::error_code> XpcThreads::start(const char* name,
                                                       std::move_only_function<void()> work) {
  auto& shared = registry();
  // Held until the thread is listed: its end looks itself up.
  std::lock_guard lock(shared.mutex);
  try {
    std::thread thread([name, work = std::move(work)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      work();
      // What the work holds goes while the thread still counts as running.
      work = nullptr;
      ending();
    });
    const auto id = thread.get_id();
    shared.running.emplace(id, std::move(thread));
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

void XpcThreads::joinAll() {
  auto& shared = registry();
  std::thread last;
  {
    std::unique_lock lock(shared.mutex);
    const std::size_t own = shared.running.contains(std::this_thread::get_id()) ? 1 : 0;
    shared.ended.wait(lock, [&] { return shared.running.size() <= own; });
    // The last to end joins the one before it, and so on: joining it waits for them all.
    last = std::move(shared.last);
  }
  if (last.joinable()) last.join();
}

}  // namespace platform
