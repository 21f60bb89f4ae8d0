#pragma once

#include <functional>

namespace platform::ui {

// Runs the work on the Qt application's thread, after what is queued there; from any thread.
// Widgets and the desktop bus connection are touched only there. Without an application the
// work is dropped.
void runOnQtThread(std::function<void()> work);

}  // namespace platform::ui
