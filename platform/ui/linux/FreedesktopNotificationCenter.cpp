/*
 * Shows notifications through the desktop's D-Bus service and turns its signals into responses.
 * Requests are queued to the center's own thread, sent as asynchronous calls and recorded once the
 * reply brings the service's numeric id. Two maps tie that id to the application's identifier: one
 * finds the request a signal is about, the other the id a later request replaces. The mutex guards
 * these maps, the categories, the capabilities, the handler and the server name, and it is
 * released before a callback runs.
 */
#include "platform/ui/linux/FreedesktopNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>


namespace platform::ui {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr uint kClosedByUser = 2;

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus,
                                                             QString applicationName)
    : bus_(std::move(bus)), applicationName_(std::move(applicationName)) {
  // The match rules name the service, so the bus hands over only its owner's signals; each
  // handler checks the sender again against the process that answered our Notify.
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
               SLOT(actionInvoked(uint, QString, QDBusMessage)));
  // The trailing QDBusMessage is what lets the slot see who sent the signal. These signatures are
  // matched as text at run time, so they must change together with the slots.
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this,
               SLOT(notificationClosed(uint, uint, QDBusMessage)));
}

// Queued on the center itself, so work still waiting when it goes goes with it.
template <typename Work>
void FreedesktopNotificationCenter::onQtThread(Work work) {
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void FreedesktopNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<std::string>)> answer) {
  onQtThread([this, answer = std::move(answer)] {
    const auto call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    // Owned by the center, so a reply that comes after the center is gone reaches nobody.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, answer](QDBusPendingCallWatcher* finished) {
              finished->deleteLater();
              const QDBusPendingReply<QStringList> reply = *finished;
              if (reply.isError()) {
                answer(false, "the desktop notification service does not answer: " +
                                  reply.error().message().toStdString());
                return;
              }
              {
                std::lock_guard lock(mutex_);
                // Replaces the set from an earlier request, so notify goes by what the service
                // said last.
                capabilities_.clear();
                for (const auto& capability : reply.value())
                  capabilities_.insert(capability.toStdString());
              }
              answer(true, std::nullopt);
            });
  });
}

void FreedesktopNotificationCenter::setCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_.clear();
  // Categories are found by identifier; of two with the same one, the later wins.
  for (auto& category : categories) categories_[category.identifier] = std::move(category);
}

void FreedesktopNotificationCenter::setResponseHandler(
    std::function<void(const NotificationResponse&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FreedesktopNotificationCenter::add(NotificationRequest request, Completion completion) {
  onQtThread([this, request = std::move(request), completion = std::move(completion)]() mutable {
    notify(std::move(request), std::move(completion));
  });
}

void FreedesktopNotificationCenter::notify(NotificationRequest request, Completion completion) {
  // The list is flat, each key followed by its label. A category action "mute" titled "Mute" makes
  // it default, Open, mute, Mute.
  QStringList actions{"default", "Open"};
  uint replaces = 0;
  bool markup = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto category = categories_.find(request.content.categoryIdentifier);
        category != categories_.end())
      for (const auto& action : category->second.actions)
        actions << text(action.identifier) << text(action.title);
    // Zero asks for a new notification; the id of an earlier one with this identifier makes the
    // service replace that one.
    if (const auto id = idOfIdentifier_.find(request.identifier); id != idOfIdentifier_.end())
      replaces = id->second;
    markup = capabilities_.contains("body-markup");
  }
  // Subtitle and body share the one body field, a line each. Text is escaped only for a service
  // that reads markup, where a "<" would otherwise start a tag; elsewhere the escapes would show
  // as typed.
  QStringList lines;
  for (const auto& line : {request.content.subtitle, request.content.body})
    if (line) lines << (markup ? text(*line).toHtmlEscaped() : text(*line));
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // The arguments go out by position and by their C++ types, so replaces must stay a uint. The
  // final -1 leaves the time of display to the service.
  call << applicationName_ << replaces << QString() << text(request.content.title)
       << lines.join('\n') << actions << QVariantMap() << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, request = std::move(request), completion = std::move(completion),
           replaces](QDBusPendingCallWatcher* finished) mutable {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
              if (completion) completion(reply.error().message().toStdString());
              return;
            }
            {
              std::lock_guard lock(mutex_);
              // The sender of this reply is the process whose signals fromServer accepts from now
              // on.
              server_ = reply.reply().service();
              // The service may answer a replacement with a new id; the old entry must then go, or
              // the identifier would be listed twice.
              if (replaces != 0 && replaces != reply.value()) shown_.erase(replaces);
              // Must come before the next line, which moves the request away. The new entry starts
              // out unanswered, even when it replaces an answered one.
              idOfIdentifier_[request.identifier] = reply.value();
              shown_[reply.value()] = Shown{std::move(request), false};
            }
            if (completion) completion(std::nullopt);
          });
}

std::vector<std::string> FreedesktopNotificationCenter::deliveredIdentifiers() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> identifiers;
  // Entries appear only after the service's reply, so a request just added may not be listed yet.
  for (const auto& [id, shown] : shown_) identifiers.push_back(shown.request.identifier);
  return identifiers;
}

bool FreedesktopNotificationCenter::fromServer(const QDBusMessage& signal) const {
  // Reads server_, so callers hold the mutex. Until a first Notify has been answered, no sender
  // matches.
  return !server_.isEmpty() && signal.service() == server_;
}

void FreedesktopNotificationCenter::actionInvoked(uint id, const QString& action,
                                                  const QDBusMessage& signal) {
  NotificationRequest request;
  {
    std::lock_guard lock(mutex_);
    const auto shown = shown_.find(id);
    if (!fromServer(signal) || shown == shown_.end()) {
      log_.error("Ignoring the action {} of notification {} from {}", action.toStdString(), id,
                 signal.service().toStdString());
      return;
    }
    // The entry stays until the service reports it closed; the mark keeps that closing from also
    // counting as a dismissal.
    shown->second.answered = true;
    request = shown->second.request;
  }
  // Called with the mutex released, because respond locks it again.
  respond(request, action.toStdString());
}

void FreedesktopNotificationCenter::notificationClosed(uint id, uint reason,
                                                       const QDBusMessage& signal) {
  NotificationRequest request;
  bool dismissed = false;
  {
    std::lock_guard lock(mutex_);
    const auto shown = shown_.find(id);
    if (!fromServer(signal) || shown == shown_.end()) return;
    request = std::move(shown->second.request);
    const auto category = categories_.find(request.content.categoryIdentifier);
    // Reported only if the user closed it without choosing an action and its category asks for
    // dismissals. Other closings just remove the entry.
    dismissed = !shown->second.answered && reason == kClosedByUser &&
                category != categories_.end() && category->second.customDismissAction;
    shown_.erase(shown);
    // The identifier may already belong to a newer notification. Two quick adds of "a" can both go
    // out with replaces 0 and come back as 4 and 5; closing 4 must leave "a" pointing to 5.
    if (const auto last = idOfIdentifier_.find(request.identifier);
        last != idOfIdentifier_.end() && last->second == id)
      idOfIdentifier_.erase(last);
  }
  if (dismissed) respond(request, kDismissActionIdentifier);
}

void FreedesktopNotificationCenter::respond(const NotificationRequest& request,
                                            std::string_view action) {
  std::function<void(const NotificationResponse&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the handler runs without the mutex and may call the center, for example to
    // add another notification.
    handler = handler_;
  }
  if (handler) handler(NotificationResponse{std::string(action), request});
}

}  // namespace platform::ui
