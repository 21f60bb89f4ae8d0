/*
 * Links a notification queue to a recording notifier through an endpoint in the same process.
 * Construction connects the queue before registering it, and destruction unregisters it before
 * closing the connection. Between the two, windows() sends a marker call and polls the recorder
 * until it arrives.
 */
#include "testing/fakeuserapp/RecordedUserQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace testing_support {

namespace {
// Must equal the line RecordingNotifier records for this call, or windows() waits out its whole
// time limit.
constexpr const char* kMarker = "showNotificationForMovingMultipleApps";
}

RecordedUserQueue::RecordedUserQueue() {
  auto connection = qel::QELXPCConnection::initClient(endpoint_.endpoint());
  if (connection) {
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    connection->resume();
  }
  queue->setNotifierConnection(connection);
  qel::ServiceContainer::registerService<qel::QELNotificationQueue>(
      queue, qel::QELNotificationQueue::kCopyHelperKey);
}

// The queue's connection ends here, before the endpoint and the notifier: calls still on their
// way would otherwise be handled on the connection's threads while the process exits.
RecordedUserQueue::~RecordedUserQueue() {
  qel::ServiceContainer::registerService<qel::QELNotificationQueue>(
      nullptr, qel::QELNotificationQueue::kCopyHelperKey);
  if (const auto connection = queue->notifierConnection())
    if (const auto current = connection->currentConnection()) current->invalidateAndWait();
}

std::size_t RecordedUserQueue::windows() {
  queue->showNotificationForMovingMultipleApps();
  // The recorder keeps its lines, so markers add up: the third call waits for three of them.
  ++markers_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const auto calls = notifier->calls();
    if (static_cast<std::size_t>(std::count(calls.begin(), calls.end(), kMarker)) >= markers_)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If the marker has not come within five seconds, this is the count so far.
  return notifier->advancedMessages().size();
}

}  // namespace testing_support
