#pragma once

#include <cstddef>
#include <memory>

#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"

namespace testing_support {

// The user application's queue as the enforcement service holds it, connected to a recording
// notifier in this process, and registered in the service container under its key while the
// value lives.
class RecordedUserQueue {
 public:
  RecordedUserQueue();
  ~RecordedUserQueue();
  RecordedUserQueue(const RecordedUserQueue&) = delete;
  RecordedUserQueue& operator=(const RecordedUserQueue&) = delete;

  // The message windows shown so far: a marker call sent now comes after everything queued
  // before it, so the count is complete once the marker arrived.
  std::size_t windows();

  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<qel::QELNotificationQueue> queue = std::make_shared<qel::QELNotificationQueue>();

 private:
  NotifierEndpoint endpoint_{notifier};
  std::size_t markers_ = 0;
};

}  // namespace testing_support
