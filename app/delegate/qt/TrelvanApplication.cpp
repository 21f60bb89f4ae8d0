#include "app/delegate/qt/TrelvanApplication.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <future>
#include <thread>

#include "app/delegate/QELAppDelegate.h"
#include "app/delegate/UserDefaults.h"
#include "app/delegate/qt/AboutBox.h"
#include "app/delegate/qt/QtStatusItem.h"
#include "app/windows/qt/QtMessagePanel.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "platform/system/ConsoleUser.h"
#include "platform/ui/linux/FreedesktopNotificationCenter.h"
#include "platform/ui/linux/QtMainThread.h"

namespace trelvan {
namespace {

constexpr std::uint32_t kAttributesChanged = 8;

// A serial executor on a thread of its own.
struct Queue {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Queue() {
    context.stop();
    thread.join();
  }
};

// The self-service application beside this program.
void openSelfService(const platform::Logger& log) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = self.parent_path() / "Wrenfield";
  if (error || !std::filesystem::is_regular_file(program, error)) {
    log.fault("Could not locate Wrenfield inside Trelvan.app bundle: {}",
              error ? error.message() : program.string() + " is missing");
    return;
  }
  if (startCheckedProgram(program.string(), std::nullopt, {}))
    log.info("Launched wrenfield {}", program.string());
  else
    log.error("Error opening wrenfield: {}", program.string());
}

void showAboutBox() {
  platform::ui::runOnQtThread([] {
    auto* box = makeAboutBox();
    box->show();
    box->raise();
    box->activateWindow();
  });
}

}  // namespace

void setUpTrelvanLog() {
  // An account without a home (a system account) has no log file: its lines go to standard
  // error, as they do when a person runs it from a terminal.
  const auto account = platform::UserFolders::currentAccount();
  std::error_code error;
  const bool homeless = !account || !std::filesystem::is_directory(account->home, error);
  platform::LogSystem::setUpProgram({.programName = "Trelvan",
                                     .perUser = true,
                                     .foreground = ::isatty(STDERR_FILENO) == 1 || homeless});
}

int runTrelvanApplication(int argc, char** argv) {
  const auto account = platform::UserFolders::currentAccount();
  setUpTrelvanLog();
  const platform::Logger log("com.velmora.qel", "appdelegate");
  if (!account) {
    log.error("Trelvan cannot start: {}", account.error());
    return 1;
  }

  qel::QELConfigurator::sharedConfigurator().setReadsClientItemDatabase(false);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Trelvan");
  Queue main;
  Queue worker;
  auto control = std::make_shared<QELControlSender>();
  auto notifications = std::make_shared<platform::ui::FreedesktopNotificationCenter>();
  const UserDefaults defaults(*account);

  std::shared_ptr<QELAppDelegate> delegate;
  const auto onDelegate = [&main, &delegate](std::function<void(QELAppDelegate&)> step) {
    return [&main, &delegate, step = std::move(step)] {
      asio::post(main.context, [&delegate, step] {
        if (delegate) step(*delegate);
      });
    };
  };
  auto statusItem = std::make_shared<QtStatusItem>(QtStatusItem::Actions{
      onDelegate([](auto& d) { d.openUtilityWindow(); }),
      onDelegate([](auto& d) { d.toggleJITMode(); }), onDelegate([](auto& d) { d.openAboutBox(); }),
      onDelegate([](auto& d) { d.applicationShouldHandleReopen(false); })});

  QELAppDelegate::Dependencies app;
  app.main = main.context.get_executor();
  app.control = control;
  app.statusItem = statusItem;
  app.shouldShowStatusItem = [defaults] {
    return defaults.boolForKey(UserDefaults::kAlwaysShowMenuBarIcon) ||
           qel::QELCurrentConfig::sharedConfig().snapshot()->values.showMenuBarIcon;
  };
  app.openUtilityWindow = [&worker, &log] {
    asio::post(worker.context, [&log] { openSelfService(log); });
  };
  app.openAboutBox = showAboutBox;
  app.makeManager = [&](std::shared_ptr<AppDelegateHooks> hooks) {
    QELNotificationManager::Dependencies dependencies;
    dependencies.main = main.context.get_executor();
    dependencies.control = control;
    dependencies.notifications = notifications;
    dependencies.app = std::move(hooks);
    dependencies.windows = [&](std::shared_ptr<qel::QELEventRequest> request) {
      auto slot = std::make_shared<std::weak_ptr<QELMessageWindowController>>();
      auto controller = QELMessageWindowController::initWithEvent(
          std::move(request), std::make_unique<QtMessagePanel>(main.context.get_executor(), slot),
          {main.context.get_executor(), worker.context.get_executor(), nullptr, nullptr});
      *slot = controller;
      return controller;
    };
    // Its own launches may be held by the enforcement service: never on the main executor.
    dependencies.startProgram = [&worker, &log](const std::string& program,
                                                std::optional<std::uint64_t> fileId,
                                                const std::vector<std::string>& arguments) {
      asio::post(worker.context, [program, fileId, arguments, &log] {
        if (!startCheckedProgram(program, fileId, arguments))
          log.error("Could not start {}", program);
      });
      return true;
    };
    return QELNotificationManager::create(std::move(dependencies));
  };
  delegate = QELAppDelegate::create(std::move(app));

  std::promise<std::expected<void, std::string>> started;
  asio::post(main.context, [&] { started.set_value(delegate->initApp()); });
  if (const auto result = started.get_future().get(); !result) {
    // Another Trelvan of this user runs: it keeps serving.
    log.info("Trelvan already runs for this user: {}", result.error());
    asio::post(main.context, [&] { delegate.reset(); });
    return 0;
  }

  qel::QELFileWatcher configurationWatcher(
      platform::SystemRoot::resolve(qel::QELDefaultAgentConfigurationPath).string(),
      [onChanged =
           onDelegate([](auto& d) { d.agentConfigurationChanged(); })](std::uint32_t flags) {
        if ((flags & kAttributesChanged) == 0) onChanged();
      });

  auto consoleUser = platform::ConsoleUserSource::system();
  const auto uid = ::getuid();
  consoleUser->start([&, uid](const platform::ConsoleUser& user) {
    asio::post(main.context, [&delegate, active = user.uid == uid && !user.nobody()] {
      if (delegate) delegate->sessionDidBecomeActive(active);
    });
  });

  asio::signal_set stop(main.context, SIGTERM, SIGINT);
  stop.async_wait([](const std::error_code& error, int) {
    // exit, not quit: a quit asks every window to close first, and an open message window
    // that waits for the user's answer refuses, so Trelvan would outlive the session.
    if (!error) platform::ui::runOnQtThread([] { QApplication::exit(0); });
  });
  log.info("Trelvan {} started", ZV_PROJECT_VERSION);
  const int status = QApplication::exec();
  consoleUser->stop();
  std::promise<void> stopped;
  asio::post(main.context, [&] {
    delegate.reset();
    stopped.set_value();
  });
  stopped.get_future().wait();
  control->waitUntilSent();
  return status;
}

}  // namespace trelvan
