#include "platform/ui/linux/QtExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

namespace platform::ui {
namespace {

const QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A posted event carries its work; Qt deletes an undelivered one with its receiver, which
// drops the work unrun.
class WorkEvent : public QEvent {
 public:
  explicit WorkEvent(std::move_only_function<void()> work)
      : QEvent(kWorkEvent), work_(std::move(work)) {}
  void run() { work_(); }

 private:
  std::move_only_function<void()> work_;
};

class QtWorkReceiver : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != kWorkEvent) return QObject::event(event);
    static_cast<WorkEvent*>(event)->run();
    return true;
  }
};

}  // namespace

QtExecutionContext::QtExecutionContext() : receiver_(std::make_unique<QtWorkReceiver>()) {}

QtExecutionContext::~QtExecutionContext() {
  // The services (the reactor thread among them) stop while the receiver can still take their
  // last completions; what they queued is then dropped with the receiver.
  shutdown();
  destroy();
}

asio::execution_context& QtExecutor::query(asio::execution::context_t) const noexcept {
  return *context_;
}

bool QtExecutor::runningInThisThread() const noexcept {
  return context_->receiver_->thread() == QThread::currentThread();
}

void QtExecutor::post(std::move_only_function<void()> work) const {
  QCoreApplication::postEvent(context_->receiver_.get(), new WorkEvent(std::move(work)));
}

}  // namespace platform::ui
