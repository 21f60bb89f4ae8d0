/*
 * Posts work to the application object's event loop.
 */
#include "platform/ui/linux/QtMainThread.h"

#include <QCoreApplication>

namespace platform::ui {

void runOnQtThread(std::function<void()> work) {
  auto* application = QCoreApplication::instance();
  if (!application) return;
  // Queued, so even on the Qt thread the work never runs inside this call.
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

}  // namespace platform::ui
