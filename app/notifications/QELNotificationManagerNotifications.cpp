// The notification side of the notification manager: the center's set-up, the texts of each
// event status, the user's clicks and dismissals, and the sweep of requests whose notification
// is gone.
#include <fmt/format.h>

#include <algorithm>

#include "app/notifications/NotificationTexts.h"
#include "app/notifications/QELNotificationManager.h"
#include "base/config/util/Uuid.h"
#include "enforcement/policy/records/QELFileInfo.h"

namespace trelvan {
namespace {

using Status = qel::QELEventRequest::Status;
using platform::ui::NotificationCenter;

// Launch and Dismiss reuse the center's own default and dismiss identifiers, so pressing either
// button reaches the same branch of didReceiveNotificationResponse as clicking or dismissing the
// notification itself. A denied event offers no Launch, and general messages carry no buttons.
std::vector<platform::ui::NotificationCategory> categories() {
  const platform::ui::NotificationAction launch{
      std::string(NotificationCenter::kDefaultActionIdentifier), "Launch"};
  const platform::ui::NotificationAction dismiss{
      std::string(NotificationCenter::kDismissActionIdentifier), "Dismiss"};
  return {
      {std::string(kApprovedCategory), {launch, dismiss}, "%u approved applications", true, true},
      {std::string(kDeniedCategory), {dismiss}, "%u denied applications", true, true},
      {std::string(kGeneralCategory), {}, "%u general notifications", false, true},
  };
}

}  // namespace

void QELNotificationManager::configureNotificationCenter() {
  log_.info("Configuring Notification Center...");
  auto& center = *dependencies_.notifications;
  // The callback holds a copy of the logger instead of the manager, so it can still report the
  // outcome once the manager is gone.
  center.requestAuthorization([log = log_](bool granted, std::optional<std::string> error) {
    if (error)
      log.error(
          "Failed request authorization to interact with local notifications: {} - a restart is "
          "needed.",
          *error);
    else
      log.info("Authorization {} to interact with local notifications.",
               granted ? "granted" : "not granted");
  });
  // weak_from_this() needs a shared_ptr to own the manager already; called from a constructor it
  // would be empty and each response would be dropped. Holding it weakly keeps the center from
  // prolonging the manager's life.
  center.setResponseHandler(
      [weak = weak_from_this()](const platform::ui::NotificationResponse& response) {
        if (auto self = weak.lock()) self->didReceiveNotificationResponse(response);
      });
  center.setCategories(categories());
  log_.info("Notification Center configuration complete.");
}

void QELNotificationManager::addNotification(platform::ui::NotificationRequest request,
                                             std::string failureContext) {
  dependencies_.notifications->add(
      std::move(request), [log = log_, failureContext](std::optional<std::string> error) {
        if (error)
          log.error("Failed to add notification request for '{}': {}", failureContext, *error);
      });
}

// Works out the texts on the caller's thread, then builds and adds the notification through
// onMain, which hands the manager to the lambda as self. The lambda therefore captures values
// only, neither the request nor this.
void QELNotificationManager::postNotificationWithEventRequest(
    const std::shared_ptr<qel::QELEventRequest>& request, std::int64_t status) {
  const auto& event = request->storedEvent();
  const auto path = event.filePath.value_or("");
  std::optional<std::string> bundleName;
  // A path without a readable bundle name is shown as itself: for "/usr/local/bin/tool" the texts
  // get that path and false, so they can tell a path from a real name.
  if (auto info = qel::QELFileInfo::initWithPath(path)) bundleName = (*info)->bundleName();
  auto texts =
      notificationTextsFor(event, status, bundleName.value_or(path), bundleName.has_value(),
                           request->expiryTime(), dependencies_.clock());
  const auto index = event.idx.value_or(0);
  onMain([texts = std::move(texts), status, index, path](QELNotificationManager& self) {
    platform::ui::NotificationRequest notification;
    // The identifier is the event's index in decimal, 7 giving "7", and
    // sweepNotificationIdentifiers matches on this form. Change both together, or the sweep takes
    // requests still on display for gone. Events without an index share "0".
    notification.identifier = std::to_string(index);
    notification.content.threadIdentifier = kNotificationThread;
    notification.content.title = texts.title;
    notification.content.subtitle = texts.subtitle;
    notification.content.body = texts.body;
    notification.content.categoryIdentifier = texts.category;
    // didReceiveNotificationResponse reads these two keys back to learn which event was clicked
    // and what its status was when posted.
    notification.content.userInfo = {{"status", status}, {"index", index}};
    self.addNotification(std::move(notification), path);
    // A denial leaves nothing for the user to decide, so its request is closed as soon as the
    // notification is handed over, without waiting for a click.
    if (status == Status::denied) self.takeAction(QELMessageActionClosed, index);
  });
}

void QELNotificationManager::postNotificationWithCustomMessage(std::string message,
                                                               std::optional<std::string> title) {
  if (message.empty()) return;
  onMain([message = std::move(message), title = title.value_or("")](QELNotificationManager& self) {
    platform::ui::NotificationRequest notification;
    // A random identifier keeps messages apart from each other and from the events' decimal ones.
    // No userInfo is set, so a click only informs the application and a dismissal does nothing.
    notification.identifier = zv::Uuid::random().uuidString();
    notification.content.threadIdentifier = kNotificationThread;
    notification.content.title = title;
    notification.content.body = message;
    notification.content.categoryIdentifier = kGeneralCategory;
    self.addNotification(std::move(notification), fmt::format("{} - {}", title, message));
  });
}

void QELNotificationManager::didReceiveNotificationResponse(
    const platform::ui::NotificationResponse& response) {
  log_.debug("didReceiveNotificationResponse called...");
  const auto& info = response.request.content.userInfo;
  // Yields nothing for an absent key, which is the normal case for custom messages.
  const auto value = [&](const char* key) -> std::optional<std::int64_t> {
    const auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    return found->second;
  };
  const auto index = value("index");
  if (response.actionIdentifier == NotificationCenter::kDefaultActionIdentifier) {
    log_.debug("Received user notification 'default action'");
    onMain([](QELNotificationManager& self) {
      self.dependencies_.app->applicationDidReceiveUserNotificationDefaultAction();
    });
    // Both values are needed: the status chooses the action and the index names the event it
    // applies to.
    if (const auto status = value("status"); status && index)
      takeActionForNotificationStatus(*status, static_cast<std::uint32_t>(*index));
  } else if (response.actionIdentifier == NotificationCenter::kDismissActionIdentifier) {
    log_.debug("Received user notification 'dismiss action'");
    log_.debug("Dismissing notification!");
    if (index) takeAction(QELMessageActionClosed, static_cast<std::uint32_t>(*index));
  } else {
    log_.debug("Ignoring user notification action identifier {}", response.actionIdentifier);
  }
}

// Turns a click into the action for the status the notification was posted with, not the request's
// present one. Approved goes ahead, denied closes, and pending sends nothing because
// authentication is still awaited. Other statuses are ignored.
void QELNotificationManager::takeActionForNotificationStatus(std::int64_t status,
                                                             std::uint32_t index) {
  switch (status) {
    case Status::pending:
      log_.debug("Waiting for authentication for {}", index);
      return;
    case Status::approved:
      log_.debug("Launching app for {}!", index);
      takeAction(QELMessageActionGoAhead, index);
      return;
    case Status::denied:
      log_.debug("Removing app for {}!", index);
      takeAction(QELMessageActionClosed, index);
      return;
    default:
      return;
  }
}

// Drops requests whose index is not among the identifiers, but only once they are offlineVerified
// or cancelled. With events 5, 7 and 9 pending and "7" listed, a cancelled 5 is removed, while an
// approved 9 stays although its notification is gone.
void QELNotificationManager::sweepNotificationIdentifiers(
    const std::vector<std::string>& identifiers) {
  log_.debug("Sweeping notification center...");
  // Held to the end, removals included, so the map cannot change under this mutex between choosing
  // a request and removing it.
  std::lock_guard lock(pendingEventsMutex_);
  std::vector<std::shared_ptr<qel::QELEventRequest>> gone;
  for (const auto& [index, request] : pendingEvents_) {
    const auto key = std::to_string(index);
    if (std::find(identifiers.begin(), identifiers.end(), key) != identifiers.end()) continue;
    const auto status = request->status();
    if (status != Status::offlineVerified && status != Status::cancelled) continue;
    log_.debug("Pending event key '{}' has no matching notification request identifier.", index);
    gone.push_back(request);
  }
  if (!gone.empty()) log_.debug("Removing {} event requests.", gone.size());
  // Removal waits until the loop over pendingEvents_ is over, so that nothing is taken out of the
  // map while it is being walked.
  for (const auto& request : gone) removeObjects(request);
  log_.debug("Notification center sweep complete.");
}

}  // namespace trelvan
