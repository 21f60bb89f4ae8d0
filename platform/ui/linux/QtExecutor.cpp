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

QtExecutionContext::QtExecutionContext()
    : receiver_(std::make_unique<QtWorkReceiver>()), target_(std::make_shared<QtExecutorTarget>()) {
  target_->receiver = receiver_.get();
}

QtExecutionContext::~QtExecutionContext() {
  // The services (the reactor thread among them) stop while the receiver can still take their
  // last completions; then executors that outlive the context find no receiver, and what was
  // queued is dropped with it.
  shutdown();
  destroy();
  std::lock_guard lock(target_->mutex);
  target_->receiver = nullptr;
}

asio::execution_context& QtExecutor::query(asio::execution::context_t) const noexcept {
  return *context_;
}

bool QtExecutor::runningInThisThread() const noexcept {
  std::lock_guard lock(target_->mutex);
  return target_->receiver && target_->receiver->thread() == QThread::currentThread();
}

void QtExecutor::post(std::move_only_function<void()> work) const {
  auto event = std::make_unique<WorkEvent>(std::move(work));
  {
    std::lock_guard lock(target_->mutex);
    if (target_->receiver) {
      QCoreApplication::postEvent(target_->receiver, event.release());
      return;
    }
  }
  // The context is gone: the work is destroyed here, outside the lock, since its destructor
  // may hand over more.
}

}  // namespace platform::ui
