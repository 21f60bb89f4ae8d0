#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace platform::ui {

// Runs the work on the Qt application's thread, after what is queued there; from any thread.
// Widgets and the desktop bus connection are touched only there. Without an application the
// work is dropped.
void runOnQtThread(std::function<void()> work);

// A QObject made on the Qt thread and shared with other threads: whichever owner lets go last,
// on whatever thread, the object is deleted on the Qt thread, after the work queued there.
template <typename T, typename... Args>
std::shared_ptr<T> makeQtOwned(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                            [](T* object) { object->deleteLater(); });
}

}  // namespace platform::ui
