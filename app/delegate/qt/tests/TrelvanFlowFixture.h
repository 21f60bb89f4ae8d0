#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/delegate/qt/TrelvanServices.h"
#include "app/delegate/qt/tools/OffscreenUser.h"
#include "extension/app/tests/QeldChild.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TestRoot.h"

namespace trelvan::testing {

// Trelvan's own start-up, run in this process under the offscreen Qt platform, with the agent
// around it in a temporary root as a machine has it: the development management server
// (in-process) serving the flows' policies, the core daemon registered with it as a child,
// and qeld as a child on its scripted event source, the root's console user being this
// process's user (root), as the run script sets it. The user's runtime folder and home are
// folders of the root. Launches reach qeld through a FIFO; the tests act only through the
// windows and the tray icon that the start-up made, and through the server as its
// administrator would.
//
// A fault line of Trelvan's (its subsystem's lines in this process) fails the test unless the
// test names it as one the flow prescribes; qeld's own fault lines fail it as well.
class TrelvanFlow : public ::testing::Test {
 protected:
  // The client items of the flows.
  static constexpr const char* kApprovalType = "A1B2C3D4-0000-4000-8000-000000000F00";
  static constexpr const char* kSignInClient = "trelvan-flows";

  void SetUp() override;
  void TearDown() override;

  // Starts Trelvan as its main does, with these file arguments; false (noted) when it did not
  // start or did not link with qeld.
  bool startTrelvan(std::vector<std::string> openFiles = {});

  // A program in one of the flows' folders ("approval", "offline", "signin").
  std::filesystem::path program(const std::string& folder, const std::string& name) const;
  // Hands qeld a launch of the file by the pid; its answer ("allowed", "denied") once it
  // came, nothing after the wait.
  std::optional<std::string> launch(const std::filesystem::path& file, int pid);

  // Runs Qt's events (Trelvan's windows are drawn on this thread) until the condition holds;
  // false after the generous wait.
  bool until(const std::function<bool()>& condition) const { return user.waitFor(condition); }
  // In the message window of the title, the reason typed and "Request Approval" pressed; the
  // window, or nothing (a failure noted) when that could not be done.
  QWidget* requestApproval(const QString& title, const QString& reason);
  // The tray menu's item whose title starts so, once the tray shows it.
  void chooseTrayItem(const QString& title);

  // The server's approval requests for the file, once there is one.
  std::optional<std::string> approvalRequestFor(const std::filesystem::path& file);
  std::string agentId() const;
  static std::string fileText(const std::filesystem::path& file);

  bool trelvanLogged(const std::string& text,
                     std::chrono::milliseconds wait = std::chrono::minutes(2));
  // Fault lines that this flow prescribes, by a part of their text.
  void expectFault(std::string text) { expectedFaults_.push_back(std::move(text)); }

  // The person at the computer, on Trelvan's windows.
  // Every wait of the flows is that of any expected outcome: two minutes.
  OffscreenUser user{std::chrono::minutes(2)};
  testing_support::TestRoot root;
  std::unique_ptr<testing_support::LogCapture> log;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<testing_support::ChildProcess> core;
  std::unique_ptr<qeld_testing::QeldChild> qeld;
  std::unique_ptr<TrelvanServices> trelvan;
  std::filesystem::path home;

 private:
  void serveItems();
  bool startCoreDaemon();
  bool startQeld();
  std::string coreLog() const;

  int script_ = -1;
  std::vector<std::string> expectedFaults_;
};

}  // namespace trelvan::testing
