#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/ui/linux/QtExecutor.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "selfservice/app/WrenfieldShell.h"
#include "selfservice/app/widgets/CommandProgressDialog.h"
#include "selfservice/app/widgets/CredentialDialog.h"
#include "testing/fakecore/FakeCoreDaemon.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace wrenfield::shell::testing {

// Counts the beeps instead of sounding them.
class CountingBeeper : public Beeper {
 public:
  void beep() override { ++count; }
  int count = 0;
};

// The window's top-level dialogs of a kind, newest last.
template <typename Dialog>
Dialog* shownDialog(const char* objectName) {
  Dialog* found = nullptr;
  for (auto* widget : QApplication::allWidgets())
    if (auto* dialog = dynamic_cast<Dialog*>(widget);
        dialog && dialog->objectName() == objectName && dialog->isVisible())
      found = dialog;
  return found;
}

// A temporary root with the stand-in core daemon on its real socket, the user's runtime folder
// a 0700 folder the test made, and the shell over them as a user who is not root (so the
// credential window is asked), named "alice".
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(runtime.path().c_str(), 0700);
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::filesystem::create_directories(
        (root / zv::Constants::File::agentConfiguration).parent_path());
    ASSERT_TRUE(core.start());
  }
  void TearDown() override { shell.reset(); }

  WrenfieldShell& makeShell() {
    WrenfieldShell::Options options;
    options.authorization = {.uid = 1000, .userName = "alice"};
    options.agentInfo.watcher = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
    options.beeper = beeper;
    options.openUrl = [](const QUrl&) {};
    options.locale = {"en_US", "UTC"};
    // No user application runs: its attempts end soon, so none outlives the test.
    options.link = {std::chrono::duration<double>(0.3), std::chrono::duration<double>(0.2)};
    shell = WrenfieldShell::start(context.get_executor(), std::move(options)).value();
    return *shell;
  }

  // Saved as the core daemon saves it: written beside the file and renamed over it.
  void saveConfiguration(const nlohmann::json& config) {
    const auto file = root / zv::Constants::File::agentConfiguration;
    testing_support::writeFile(file.string() + ".saving", config.dump());
    std::filesystem::rename(file.string() + ".saving", file);
  }

  // Answers the credential window, when it comes, with the stand-in daemon's administrator.
  void grantWhenAsked() {
    CredentialDialog* dialog = nullptr;
    if (!platform::ui::testing::processEventsUntil(
            [&] {
              dialog = shownDialog<CredentialDialog>("credential-dialog");
              return dialog != nullptr;
            },
            3000))
      return;
    dialog->nameField()->setText("admin");
    dialog->passwordField()->setText("secret");
    dialog->accept();
  }

  // The finished progress sheet's output, once it is there.
  CommandProgressDialog* finishedSheet() {
    CommandProgressDialog* sheet = nullptr;
    platform::ui::testing::processEventsUntil([&] {
      sheet = shownDialog<CommandProgressDialog>("command-progress");
      return sheet && sheet->finished();
    });
    return sheet && sheet->finished() ? sheet : nullptr;
  }

  testing_support::TestRoot root;
  testing_support::TempDir runtime;
  testing_support::FakeCoreDaemon core;
  platform::ui::QtExecutionContext context;
  std::shared_ptr<CountingBeeper> beeper = std::make_shared<CountingBeeper>();
  std::unique_ptr<WrenfieldShell> shell;
};

}  // namespace wrenfield::shell::testing
