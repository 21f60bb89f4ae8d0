#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/log/Logger.h"
#include "platform/ui/NotificationCenter.h"

namespace platform::ui {

// The desktop's notification service over D-Bus (org.freedesktop.Notifications on the session
// bus). The subtitle and body are lines of the body, escaped when the server reads markup; a
// request replaces the notification it showed for the same identifier; a category's actions
// are the notification's actions besides "default" (a click), and a close by the user counts as
// its dismiss action where the category asks for it. Signals are taken only from the process
// that owns the service name and answered our Notify, so another program on the bus cannot
// click for the user. Calls may come from any thread; the bus is used on the Qt thread. Shared
// with other threads, it is made with makeQtOwned, so that it is deleted on the Qt thread.
class FreedesktopNotificationCenter : public QObject, public NotificationCenter {
  Q_OBJECT

 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  // Made and used on the Qt thread.
  explicit FreedesktopNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus(),
                                         QString applicationName = "Trelvan");

  void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> answer) override;
  void setCategories(std::vector<NotificationCategory> categories) override;
  void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;
  void add(NotificationRequest request, Completion completion) override;
  std::vector<std::string> deliveredIdentifiers() override;

 private slots:
  void actionInvoked(uint id, const QString& action, const QDBusMessage& signal);
  void notificationClosed(uint id, uint reason, const QDBusMessage& signal);

 private:
  struct Shown {
    NotificationRequest request;
    bool answered = false;
  };
  template <typename Work>
  void onQtThread(Work work);
  void notify(NotificationRequest request, Completion completion);
  bool fromServer(const QDBusMessage& signal) const;
  void respond(const NotificationRequest& request, std::string_view action);

  QDBusConnection bus_;
  const QString applicationName_;
  Logger log_{"com.velmora.qel", "notifications"};
  std::mutex mutex_;  // the tables below; everything else is the Qt thread's
  std::map<std::string, NotificationCategory> categories_;
  std::function<void(const NotificationResponse&)> handler_;
  std::map<uint, Shown> shown_;                 // by the server's id
  std::map<std::string, uint> idOfIdentifier_;  // the id that replaces the identifier's last
  std::set<std::string> capabilities_;
  QString server_;  // the unique bus name that answers our calls
};

}  // namespace platform::ui
