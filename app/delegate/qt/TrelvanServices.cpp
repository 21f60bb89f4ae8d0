/*
 * Builds the running application's object graph and takes it down again. start() creates two
 * single-thread executors, wires the web client, approvals, notifications, tray icon and delegate
 * together through callbacks, and stops if a dependency is missing. Only then does it create the
 * delegate and run its initApp() on the main executor; the event sources come after that has
 * succeeded. Tray choices, console user changes and files to open reach the delegate as tasks on
 * the main executor, while program launches go to the worker. Destruction ends the event sources
 * first, then the delegate, then waits for the control sender.
 */
#include "app/delegate/qt/TrelvanServices.h"

#include <unistd.h>

#include <QStringList>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "app/delegate/QELAppDelegate.h"
#include "app/delegate/UserDefaults.h"
#include "app/delegate/qt/AboutBox.h"
#include "app/delegate/qt/QtStatusItem.h"
#include "app/windows/ApprovalService.h"
#include "app/windows/linux/LoopbackSignInLibrary.h"
#include "app/windows/qt/QtMessagePanel.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "platform/root/SystemRoot.h"
#include "platform/system/ConsoleUser.h"
#include "platform/ui/linux/FreedesktopNotificationCenter.h"
#include "platform/ui/linux/QtMainThread.h"

namespace trelvan {
namespace {

// A serial executor on a thread of its own.
struct Queue {
  // The order of the members matters: the thread starts in its initialiser and at once uses the
  // context, and without the work guard made before it run() would return as soon as it found no
  // task.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Queue() {
    // The handler that is running finishes; those still queued are dropped unrun. A Queue must not
    // be destroyed from its own thread, which would then join itself.
    context.stop();
    thread.join();
  }
};

// The self-service application beside this program.
void openSelfService(const platform::Logger& log) {
  std::error_code error;
  // Only the folder of the link is used: "/opt/x/Trelvan" leads to "/opt/x/Wrenfield". This holds
  // after an upgrade too, when Linux adds " (deleted)" to the link's last part.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = self.parent_path() / "Wrenfield";
  // error is tested first, because is_regular_file would overwrite the reason the link could not
  // be read.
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

// Can be called from the main executor, as the delegate does, since the widget is made and shown
// on the Qt thread. No pointer is kept here: the box deletes itself once closed, and a second call
// makes a second box.
void showAboutBox() {
  platform::ui::runOnQtThread([] {
    auto* box = makeAboutBox();
    box->show();
    box->raise();
    box->activateWindow();
  });
}

// Sign-ins through the user's browser, answered on a loopback listener. The library's own log
// goes into this program's only when the user asked for it; the private-session preference is
// handed on, though the desktop's opener cannot act on it.
void configureSignIn(const UserDefaults& defaults) {
  LoopbackSignInLibrary::Options library;
  if (defaults.boolForKey(UserDefaults::kMSALEnableLogging, false)) {
    const platform::Logger msal("com.velmora.qel", "msal");
    msal.info("Initializing MSAL");
    // The logger is captured by value, as the library keeps the function after this one has
    // returned.
    library.log = [msal](const std::string& line) { msal.debug("MSAL: {}", line); };
  }
  QELEntraAuthenticator::Options options;
  options.libraries = LoopbackSignInLibrary::factory(std::move(library));
  options.prefersEphemeralSession =
      defaults.boolForKey(UserDefaults::kMSALUsePrivateBrowserSession, true);
  QELAuthenticatorTable::configureShared(std::move(options));
}

}  // namespace

// Members are destroyed in reverse order, so the log and the two queues, declared first, outlast
// the objects that post to them.
struct TrelvanServices::Graph {
  platform::Logger log{"com.velmora.qel", "appdelegate"};
  Queue main;
  Queue worker;
  std::shared_ptr<QELControlSender> control;
  std::shared_ptr<qel::IWebClient> web;
  std::shared_ptr<qel::QELOfflineApprovalManager> offline;
  std::shared_ptr<platform::ui::NotificationCenter> notifications;
  std::shared_ptr<QtStatusItem> statusItem;
  // Touched on the main executor only, once start() has made it.
  std::shared_ptr<QELAppDelegate> delegate;
  std::unique_ptr<qel::QELFileWatcher> configurationWatcher;
  std::unique_ptr<platform::ConsoleUserSource> consoleUser;

  // A step of the delegate's, run on the main executor while the delegate lives.
  std::function<void()> onDelegate(std::function<void(QELAppDelegate&)> step) {
    // The delegate is looked up when the task runs, not when it is posted, so a tray choice made
    // before the delegate exists or after it was reset does nothing. The returned function holds a
    // bare pointer to the graph and must not be called once that is gone.
    return [this, step = std::move(step)] {
      asio::post(main.context, [this, step] {
        if (delegate) step(*delegate);
      });
    };
  }
  // Runs the work on the main executor and waits for its result.
  template <typename Work>
  auto onMainAndWait(Work work) {
    // Must not be called on the main executor, which would wait for itself forever. An exception
    // thrown by the work comes out of get() on the caller's thread.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    // The task can be captured by reference because get() blocks this frame until it has run.
    asio::post(main.context, [&task] { task(); });
    return result.get();
  }
};

// Making the graph already starts both queue threads; they idle until start() posts to them.
TrelvanServices::TrelvanServices() : graph_(std::make_unique<Graph>()) {}

// Also runs when start() gives up halfway. The console user source and the watcher may then be
// missing and the delegate null, but the control sender is set before the first early return, so
// it needs no check.
TrelvanServices::~TrelvanServices() {
  auto& graph = *graph_;
  if (graph.consoleUser) graph.consoleUser->stop();
  graph.configurationWatcher.reset();
  // Reset on the main executor, where the delegate is used: tasks queued earlier still find it,
  // later ones find null.
  graph.onMainAndWait([&graph] { graph.delegate.reset(); });
  // Last, so that what the delegate handed over up to its end is waited for too.
  graph.control->waitUntilSent();
}

asio::any_io_executor TrelvanServices::mainExecutor() const {
  return graph_->main.context.get_executor();
}

QtStatusItem& TrelvanServices::statusItem() const { return *graph_->statusItem; }

void TrelvanServices::codeReplaced() const {
  // onDelegate() only makes the function; the trailing call posts it, so this returns before the
  // link has been told.
  graph_->onDelegate([](QELAppDelegate& delegate) {
    if (delegate.daemonLink()) delegate.daemonLink()->codeReplaced();
  })();
}

std::vector<std::string> TrelvanServices::fileArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  // Starts at 1 to pass over the program's name: {"Trelvan", "--x", "/tmp/a.pkg"} gives
  // {"/tmp/a.pkg"}. An empty list gives an empty result.
  for (std::size_t index = 1; index < arguments.size(); ++index)
    if (!arguments[index].starts_with('-')) files.push_back(arguments[index]);
  return files;
}

std::expected<std::unique_ptr<TrelvanServices>, TrelvanServices::StartError> TrelvanServices::start(
    Settings settings) {
  // Runs on the caller's thread, which must not be the main executor, as it waits for that one
  // below. Every early return destroys services and so takes down what was built.
  auto services = std::unique_ptr<TrelvanServices>(new TrelvanServices());
  // The callbacks below keep this address. It stays valid when services is returned, since only
  // the pointer to the heap object moves.
  auto& graph = *services->graph_;
  const auto main = graph.main.context.get_executor();
  const auto worker = graph.worker.context.get_executor();
  const UserDefaults defaults(settings.account);

  // The per-user side of the enforcement framework reads the configuration the core daemon
  // saved, never the client item database.
  qel::QELConfigurator::sharedConfigurator().setReadsClientItemDatabase(false);
  configureSignIn(defaults);
  graph.web = std::make_shared<qel::QELWebClient>();
  qel::ServiceContainer::registerService<qel::IWebClient>(graph.web);
  graph.offline = std::make_shared<qel::QELOfflineApprovalManager>();
  qel::QELOfflineApprovalManager::registerShared(graph.offline);
  graph.control = std::make_shared<QELControlSender>();
  graph.notifications = platform::ui::makeQtOwned<platform::ui::FreedesktopNotificationCenter>();
  // The actions are given by position: utility window, just-in-time toggle, About box, reopen.
  graph.statusItem = std::make_shared<QtStatusItem>(QtStatusItem::Actions{
      graph.onDelegate([](auto& d) { d.openUtilityWindow(); }),
      graph.onDelegate([](auto& d) { d.toggleJITMode(); }),
      graph.onDelegate([](auto& d) { d.openAboutBox(); }),
      graph.onDelegate([](auto& d) { d.applicationShouldHandleReopen(false); })});

  const QELMessageWindowController::Dependencies windows{
      main, worker,
      std::make_shared<WebApprovalService>(std::make_shared<qel::ApprovalsWebClient>(graph.web),
                                           graph.offline),
      &QELAuthenticatorTable::shared()};

  QELNotificationManager::Dependencies manager;
  manager.main = main;
  manager.control = graph.control;
  manager.notifications = graph.notifications;
  manager.windows = [windows](std::shared_ptr<qel::QELEventRequest> request) {
    // The panel is made before the controller it belongs to, so it gets an empty slot that is
    // filled right after. The slot is weak, so the panel does not keep its own controller alive in
    // a cycle.
    auto slot = std::make_shared<std::weak_ptr<QELMessageWindowController>>();
    auto controller = QELMessageWindowController::initWithEvent(
        std::move(request), std::make_unique<QtMessagePanel>(windows.main, slot), windows);
    *slot = controller;
    return controller;
  };
  // Its own launches may be held by the enforcement service: never on the main executor.
  manager.startProgram = [worker, log = graph.log](const std::string& program,
                                                   std::optional<std::uint64_t> fileId,
                                                   const std::vector<std::string>& arguments) {
    asio::post(worker, [program, fileId, arguments, log] {
      if (!startCheckedProgram(program, fileId, arguments))
        log.error("Could not start {}", program);
    });
    // Answers before the launch was tried; a failure shows only in the log.
    return true;
  };

  QELAppDelegate::Dependencies app;
  app.main = main;
  app.control = graph.control;
  app.statusItem = graph.statusItem;
  // Evaluated at each call, so a changed configuration counts the next time. Either the user's
  // preference or the configuration is enough to show the icon.
  app.shouldShowStatusItem = [defaults] {
    return defaults.boolForKey(UserDefaults::kAlwaysShowMenuBarIcon) ||
           qel::QELCurrentConfig::sharedConfig().snapshot()->values.showMenuBarIcon;
  };
  app.openUtilityWindow = [worker, log = graph.log] {
    asio::post(worker, [log] { openSelfService(log); });
  };
  app.openAboutBox = showAboutBox;
  app.makeManager = [manager](std::shared_ptr<AppDelegateHooks> hooks) {
    // Copied for each call, because create() consumes its dependencies and the hooks come from a
    // delegate that does not exist yet here.
    auto dependencies = manager;
    dependencies.app = std::move(hooks);
    return QELNotificationManager::create(std::move(dependencies));
  };

  // Comes before app is moved into the delegate; the first gap found is the one reported.
  for (const auto& missing : {windows.missing(), manager.missing(), app.missing()})
    if (missing)
      return std::unexpected(StartError{"Trelvan cannot start: " + *missing + " is missing"});

  graph.delegate = QELAppDelegate::create(std::move(app));
  if (auto started = graph.onMainAndWait([&graph] { return graph.delegate->initApp(); });
      !started) {
    // Another Trelvan of this user serves, or none can: this one goes before showing anything.
    graph.onMainAndWait([&graph] { graph.delegate.reset(); });
    // The second value sets alreadyRunning, which runTrelvanApplication() turns into exit status
    // 0; other reasons end in 1.
    if (started.error().taken) return std::unexpected(StartError{started.error().reason, true});
    return std::unexpected(StartError{"Trelvan cannot start: " + started.error().reason});
  }

  graph.configurationWatcher = std::make_unique<qel::QELFileWatcher>(
      platform::SystemRoot::resolve(qel::QELDefaultAgentConfigurationPath).string(),
      [delegate = std::weak_ptr(graph.delegate)](std::uint32_t flags) {
        if (auto target = delegate.lock()) target->agentConfigurationFileChanged(flags);
      });
  graph.consoleUser = platform::ConsoleUserSource::system();
  graph.consoleUser->start([&graph, uid = ::getuid()](const platform::ConsoleUser& user) {
    // Worked out here, so the task carries only a bool and no reference to user. For a Trelvan of
    // uid 1000, console user 1000 gives true, 1001 or nobody gives false.
    asio::post(graph.main.context, [&graph, active = user.uid == uid && !user.nobody()] {
      if (graph.delegate) graph.delegate->sessionDidBecomeActive(active);
    });
  });
  if (!settings.openFiles.empty())
    asio::post(main, [&graph, files = std::move(settings.openFiles)] {
      if (graph.delegate) graph.delegate->applicationOpenFiles(files);
    });
  graph.log.info("Trelvan {} started", ZV_PROJECT_VERSION);
  return services;
}

}  // namespace trelvan
