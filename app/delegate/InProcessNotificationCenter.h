#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace trelvan {

// The process's own notifications by name, without an object: what one part of the
// application announces for any other that listens. Observers run on the posting thread, in
// the order they were added; one added or removed while a post runs takes effect at the next.
class InProcessNotificationCenter {
 public:
  using Observer = std::function<void()>;

  // The application's center.
  static InProcessNotificationCenter& defaultCenter();

  // Returns the key that removes the observer.
  std::size_t addObserver(std::string name, Observer observer);
  void removeObserver(std::size_t key);
  void post(std::string_view name);

 private:
  struct Entry {
    std::string name;
    Observer observer;
  };
  std::mutex mutex_;
  std::map<std::size_t, Entry> observers_;
  std::size_t nextKey_ = 0;
};

}  // namespace trelvan
