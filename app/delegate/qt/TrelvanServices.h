#pragma once

#include <QStringList>
#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/UserFolders.h"

namespace trelvan {

class QELAppDelegate;
class QtStatusItem;

// The application's service graph, built by start() alone: the program's main calls it, and
// so do the tests of the flows that cross services, so a service the program forgets to build
// fails a test. It takes the Qt application from its caller and builds, in this order:
//
// - the sign-in through the user's browser with a loopback listener, set up from the user
//   defaults "MSALEnableLogging" (the library's own log under the category "msal") and
//   "MSALUsePrivateBrowserSession";
// - the enforcement framework's services that its code looks up here: the web client to the
//   configured server (bearer token from the core daemon) and the offline approval manager;
// - the message windows (Qt) with the approval service over both, the notification manager,
//   the desktop's notifications, the tray icon and the application delegate, whose start-up
//   links the enforcement service and serves the self-service application;
// - the watch of the agent configuration file and of the console user;
// - the files the program was given, opened as installer packages.
//
// No dependency is ever null: a missing one stops the start with a line naming it. The main
// and worker executors are threads of their own; windows and the tray are drawn on the Qt
// thread. Destroying the graph stops it in order and sends what the user decided.
class TrelvanServices {
 public:
  struct Settings {
    // Whose application this is: the user defaults are read from its home.
    platform::UserFolders::Account account;
    // Installer packages to open, as the program's arguments named them.
    std::vector<std::string> openFiles;
  };
  struct StartError {
    std::string reason;
    // This user's application already runs (and keeps serving).
    bool alreadyRunning = false;
  };

  static std::expected<std::unique_ptr<TrelvanServices>, StartError> start(Settings settings);
  ~TrelvanServices();
  TrelvanServices(const TrelvanServices&) = delete;
  TrelvanServices& operator=(const TrelvanServices&) = delete;

  asio::any_io_executor mainExecutor() const;
  // The tray icon with its menu.
  QtStatusItem& statusItem() const;
  // This process runs code an upgrade replaced, which the enforcement service refuses until it
  // has started anew: the link says so once and expects refusals. Safe from any thread.
  void codeReplaced() const;

  // The files among the program's own command line: every argument after the program's name
  // that is not an option. Read from the command line itself, never from what Qt kept of it,
  // which in a set-id process is none of it.
  static std::vector<std::string> fileArguments(const std::vector<std::string>& arguments);

  struct Graph;

 private:
  TrelvanServices();
  std::unique_ptr<Graph> graph_;
};

}  // namespace trelvan
