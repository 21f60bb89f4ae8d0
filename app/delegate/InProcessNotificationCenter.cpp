/*
 * Keeps callbacks in a map ordered by a growing key, which gives a post its calling order; a post
 * scans the whole map and calls nothing when no name matches.
 */
#include "app/delegate/InProcessNotificationCenter.h"

#include <vector>

namespace trelvan {

InProcessNotificationCenter& InProcessNotificationCenter::defaultCenter() {
  static InProcessNotificationCenter center;
  return center;
}

std::size_t InProcessNotificationCenter::addObserver(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  // Keys count up from 0 and are not handed out again, so a key removed twice erases nothing the
  // second time.
  observers_.emplace(nextKey_, Entry{std::move(name), std::move(observer)});
  return nextKey_++;
}

void InProcessNotificationCenter::removeObserver(std::size_t key) {
  std::lock_guard lock(mutex_);
  observers_.erase(key);
}

void InProcessNotificationCenter::post(std::string_view name) {
  std::vector<Observer> matching;
  {
    // Copied out: an observer may add or remove observers without deadlocking the post.
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : observers_)
      if (entry.name == name) matching.push_back(entry.observer);
  }
  for (const auto& observer : matching) observer();
}

}  // namespace trelvan
