// The desktop tests' two sides of a user's session, one line a step.
//
//   zv_desktop_probe desktop <application> [arguments...]
//     The desktop: serves a notification server and a tray host's watcher on the session bus,
//     starts the application and passes its lines on, and says what reached it ("desktop: ...").
//     It answers a notification only once a tray item registered, so that the application
//     waits for both. Ends with the application's status.
//   zv_desktop_probe browser <file> <url>
//     The user's browser: adds a line to the file, the address it was given and its own "Gid:"
//     line.
//   zv_desktop_probe
//     The application, installed set-group-id by the test: prepares the desktop services as the
//     applications do, shows a tray icon, shows a notification, opens a sign-in page through
//     the desktop's opener (whose browser is the one above, by $BROWSER) and then, as the
//     agent's windows open links, links of other schemes and a relative one (to a file of the
//     runtime folder, its working folder).
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/ui/linux/DesktopServices.h"
#include "platform/ui/linux/FreedesktopNotificationCenter.h"

namespace {

// How long the application waits for its notification's answer and its pages: far beyond what
// a loaded machine's openers take, as it ends as soon as all came.
constexpr auto kTimeLimit = std::chrono::minutes(5);
constexpr const char* kSignInPage = "https://sign-in.example/";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string ownGroups() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Gid:")) return line;
  return "";
}

// The desktop's services: Notify (answered once a tray item registered) and the tray host's
// watcher.
class Desktop : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const auto member = message.member();
    if (member == "Introspect") return false;
    if (member == "GetCapabilities") {
      connection.send(message.createReply(QVariant(QStringList{})));
    } else if (member == "Notify") {
      say("desktop: notification received");
      message.setDelayedReply(true);
      notification_ = message;
      answerWhenBoth(connection);
    } else if (member == "Get") {  // IsStatusNotifierHostRegistered, the only property
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
    } else if (member == "RegisterStatusNotifierItem") {
      say("desktop: tray item registered");
      connection.send(message.createReply());
      trayRegistered_ = true;
      answerWhenBoth(connection);
    } else {
      connection.send(message.createReply());
    }
    return true;
  }
  QString introspect(const QString& path) const override {
    if (path != "/StatusNotifierWatcher") return {};
    return R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>)";
  }

 private:
  void answerWhenBoth(const QDBusConnection& connection) {
    if (!trayRegistered_ || !notification_) return;
    connection.send(notification_->createReply(QVariant(uint{1})));
    notification_.reset();
  }

  std::optional<QDBusMessage> notification_;
  bool trayRegistered_ = false;
};

int desktop(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    say("desktop: no session bus: " + bus.lastError().message().toStdString());
    return 1;
  }
  Desktop services;
  bus.registerVirtualObject(platform::ui::FreedesktopNotificationCenter::kPath, &services);
  bus.registerVirtualObject("/StatusNotifierWatcher", &services);
  bus.registerService(platform::ui::FreedesktopNotificationCenter::kService);
  bus.registerService("org.kde.StatusNotifierWatcher");
  QProcess app;
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(&app, &QProcess::readyReadStandardOutput, [&] {
    while (app.canReadLine()) {
      std::fputs(app.readLine().constData(), stdout);
      std::fflush(stdout);
    }
  });
  QObject::connect(&app, &QProcess::finished, [&](int status) {
    std::fputs(app.readAllStandardOutput().constData(), stdout);
    QCoreApplication::exit(status);
  });
  QStringList arguments;
  for (int i = 3; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  app.start(QString::fromLocal8Bit(argv[2]), arguments);
  return QCoreApplication::exec();
}

// One line written at once, so the lines of browsers started together stay whole.
int browser(const char* file, const char* url) {
  const std::string line = std::string(url) + " " + ownGroups() + "\n";
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  return written ? 0 : 1;
}

std::size_t linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

int application(int argc, char** argv) {
  QApplication application(argc, argv);
  say("application: " + ownGroups());
  platform::ui::prepareDesktopServices();
  auto bus = QDBusConnection::sessionBus();
  say(bus.isConnected()
          ? "application: session bus connected"
          : "application: no session bus: " + bus.lastError().message().toStdString());
  QPixmap image(16, 16);
  image.fill(Qt::darkBlue);
  QSystemTrayIcon tray{QIcon(image)};
  say(QSystemTrayIcon::isSystemTrayAvailable() ? "application: tray available"
                                               : "application: no tray");
  tray.show();
  // The sign-in page, through the desktop's opener, as the user application's sign-in does;
  // then the links a message or the self-service window may hold.
  const std::filesystem::path runtime(std::getenv("XDG_RUNTIME_DIR"));
  const auto opened = runtime / "browser";
  QDesktopServices::openUrl(QUrl(kSignInPage));
  std::filesystem::create_directories(runtime / "relative");
  std::ofstream(runtime / "relative/link") << "a page\n";
  if (::chdir(runtime.c_str()) != 0) say("application: no working folder");
  const char* links[] = {"ftp://files.example/tool", "tel:+15550100", "relative/link"};
  for (const char* link : links) platform::ui::openLink(QUrl(link));
  const std::size_t pages = 1 + std::size(links);
  platform::ui::FreedesktopNotificationCenter notifications(bus, "probe");
  bool notified = false;
  notifications.add({"probe", {"thread", "Title", std::nullopt, "Body", "plain", {}}},
                    [&](std::optional<std::string> error) {
                      say(error ? "application: notification failed: " + *error
                                : "application: notification shown");
                      notified = true;
                    });
  QTimer poll;
  const auto until = std::chrono::steady_clock::now() + kTimeLimit;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool browsed = linesOf(opened) >= pages;
    if ((!notified || !browsed) && std::chrono::steady_clock::now() < until) return;
    std::ifstream page(opened);
    for (std::string line; std::getline(page, line);) say("application: browser: " + line);
    if (!notified) say("application: no answer to the notification");
    QApplication::quit();
  });
  poll.start(50);
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "desktop" && argc > 2) return desktop(argc, argv);
  if (role == "browser" && argc == 4) return browser(argv[2], argv[3]);
  if (argc == 1) return application(argc, argv);
  std::fprintf(stderr,
               "usage: zv_desktop_probe [desktop <application> ... | browser <file> <url>]\n");
  return 2;
}
