// Control Panel against the stand-in core daemon: the switch's load, a refused and a declined
// change, the configuration sheet's busy bar, and the export through Qt's save dialog.
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextBrowser>

#include "selfservice/app/screens/ConfigurationSheet.h"
#include "selfservice/app/screens/ControlPanelScreenWidget.h"
#include "selfservice/app/tests/ShellFixture.h"
#include "selfservice/app/widgets/StyledTextWriter.h"

namespace wrenfield::shell::testing {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

// Exercises the Control Panel through its widgets and then checks what the scripted daemon
// recorded. The tests select the panel in the sidebar, press its controls, answer the credential
// window or the save dialog, and wait on the event loop for each effect. Replies come back
// asynchronously, so a check that follows a click needs a wait before it. Script changes are made
// on a copy and count from setScript on. A grant given once in a test also covers the later export
// presses in that test.
class ControlPanelTest : public ShellFixture {
 protected:
  ControlPanelScreenWidget* open() {
    shell->window().select({RootSidebarItem::controlPanel, std::nullopt});
    return dynamic_cast<ControlPanelScreenWidget*>(shell->window().detail());
  }
  QFileDialog* saveDialog() {
    QFileDialog* dialog = nullptr;
    // The wait's result is dropped: on a timeout the pointer stays null, and the callers assert on
    // that.
    processEventsUntil([&] {
      dialog = shownDialog<QFileDialog>("archive-save-dialog");
      return dialog != nullptr;
    });
    return dialog;
  }
  // As the user types a whole path into the name field.
  static void typeName(QFileDialog& dialog, const std::string& path) {
    // This is the object name inside Qt's own file dialog, so the lookup depends on the dialog not
    // being the platform's native one.
    auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_NE(field, nullptr);
    field->setText(QString::fromStdString(path));
  }
};

TEST_F(ControlPanelTest, TheSwitchLoadsFromTheDaemonAndRevertsARefusedOrDeclinedChange) {
  makeShell();
  shell->window().show();
  auto* panel = open();
  ASSERT_NE(panel, nullptr);
  auto* toggle = panel->diagnosticLogs()->toggle();
  // The switch can be used once the daemon's answer has arrived, so clicking before this wait
  // could do nothing.
  ASSERT_TRUE(processEventsUntil([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(panel->diagnosticLogs()->help()->text().contains("<b>Info</b>"));
  saveScreenshot(shell->window(), "wrenfield/control-panel");

  // The user moves it and cancels the credential window: one beep, an alert, back off.
  toggle->click();
  CredentialDialog* prompt = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    prompt = shownDialog<CredentialDialog>("credential-dialog");
    return prompt != nullptr;
  }));
  // The switch stays locked while the credential window is open, so a second change cannot start
  // before the first is settled.
  EXPECT_FALSE(toggle->isEnabled());
  prompt->reject();
  QMessageBox* alert = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    alert = shownDialog<QMessageBox>("alert");
    return alert != nullptr;
  }));
  EXPECT_EQ(alert->text(), "Authorization failed: The authorization was canceled by the user.");
  EXPECT_EQ(beeper->count, 1);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(toggle->isEnabled());
  alert->button(QMessageBox::Ok)->click();
  // The cancel ended the change before the daemon was contacted.
  EXPECT_TRUE(core.calls("setDiagnosticLoggingTo:with:").empty());

  // Granted, but the daemon answers false: back off, silently.
  auto script = core.script();
  script.operationResult = false;
  core.setScript(script);
  // The earlier prompt was cancelled, so no grant exists yet and this click asks again.
  toggle->click();
  grantWhenAsked();
  ASSERT_TRUE(
      processEventsUntil([&] { return core.calls("setDiagnosticLoggingTo:with:").size() == 1; }));
  // The daemon recording the call and the switch handling its answer are separate moments, so each
  // gets its own wait.
  ASSERT_TRUE(processEventsUntil([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(toggle->isChecked());
  // Still the one beep from the cancelled attempt; the refusal added none.
  EXPECT_EQ(beeper->count, 1);
  EXPECT_EQ(shownDialog<QMessageBox>("alert"), nullptr);
}

// Each case with a window of its own, as the daemon answers when the screen opens.
TEST_F(ControlPanelTest, TheSwitchLoadsOnOffOrDisabledAsTheDaemonAnswers) {
  struct Case {
    const char* name;
    bool daemonUp;
    bool answer;  // what the daemon says of diagnostic logging
    bool checked;
    bool enabled;
  };
  // The stopped daemon comes last because nothing starts it again. Its answer is scripted as true,
  // so an unchecked switch shows that the scripted value did not get through.
  const std::vector<Case> cases = {
      {"on", true, true, true, true},
      {"off", true, false, false, true},
      {"daemon stopped", false, true, false, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto script = core.script();
    script.diagnosticLogging = testCase.answer;
    core.setScript(script);
    // Stopped before the shell is made, so the screen's very first load meets the missing daemon.
    if (!testCase.daemonUp) core.stop();
    makeShell();
    shell->window().show();
    auto* panel = open();
    ASSERT_NE(panel, nullptr);
    const auto expected = testCase.daemonUp ? DiagnosticLogsToggle::State::ready
                                            : DiagnosticLogsToggle::State::unavailable;
    // Waits on the model's state, not on the switch: a disabled switch could also mean that the
    // load is still under way.
    ASSERT_TRUE(
        processEventsUntil([&] { return panel->diagnosticLogs()->model().state() == expected; }));
    EXPECT_EQ(panel->diagnosticLogs()->model().isOn(), testCase.checked);
    EXPECT_EQ(panel->diagnosticLogs()->toggle()->isChecked(), testCase.checked);
    EXPECT_EQ(panel->diagnosticLogs()->toggle()->isEnabled(), testCase.enabled);
    // Destroys this case's shell and window before the next case makes its own.
    shell.reset();
  }
}

TEST_F(ControlPanelTest, TheConfigurationSheetIsBusyUntilTheConfigurationArrives) {
  makeShell();
  shell->window().show();
  auto* panel = open();
  panel->displayConfigButton()->click();
  ConfigurationSheet* sheet = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    sheet = shownDialog<ConfigurationSheet>("configuration-sheet");
    return sheet != nullptr;
  }));
  EXPECT_TRUE(sheet->busy()->isVisible());
  // No configuration has been written in this test yet, so the sheet opens with nothing to list.
  EXPECT_EQ(sheet->table()->rowCount(), 0);
  saveConfiguration({{"baseUrl", "https://one.example/<img src=x>"},
                     {"currentServerCertificateThumbprint", "ABCDEF"}});
  ASSERT_TRUE(processEventsUntil([&] { return !sheet->busy()->isVisible(); }));
  // Fatal, because item(0, 1) below is dereferenced and would be null in an empty table.
  ASSERT_GT(sheet->table()->rowCount(), 1);
  EXPECT_EQ(sheet->table()->item(0, 1)->text(), "https://one.example/<img src=x>");
  saveScreenshot(*sheet, "wrenfield/configuration-sheet");
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(processEventsUntil(
      [&] { return shownDialog<ConfigurationSheet>("configuration-sheet") == nullptr; }));
}

TEST_F(ControlPanelTest, ExportTakesThePathAsChosenAndCancelsCleanly) {
  testing_support::TempDir scratch;
  // The blank and the "#" are deliberate: an unencoded "#" in a URL starts the fragment and would
  // cut the path short there.
  const auto folder = scratch.path() / "logs #2";
  std::filesystem::create_directories(folder);
  makeShell();
  shell->window().show();
  auto* panel = open();

  // Cancel in the save dialog: no call.
  panel->exportButton()->click();
  grantWhenAsked();
  auto* dialog = saveDialog();

  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), "/var/tmp");
  dialog->reject();
  ASSERT_TRUE(processEventsUntil([&] { return panel->exportButton()->isEnabled(); }));
  EXPECT_TRUE(core.calls("exportLogsTo:with:").empty());

  // A path holding " #" arrives intact; the result carries the blue reminder.
  const auto path = folder / "Agent Logs #1 a";
  // No grant is given this time; the one from the cancelled round is still in force, so the save
  // dialog comes straight up.
  panel->exportButton()->click();
  dialog = saveDialog();
  ASSERT_NE(dialog, nullptr);
  typeName(*dialog, path.string());
  // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so the
  // file dialog's own accept still runs.
  static_cast<QDialog*>(dialog)->accept();
  auto* sheet = finishedSheet();
  ASSERT_NE(sheet, nullptr);
  const auto calls = core.calls("exportLogsTo:with:");
  ASSERT_EQ(calls.size(), 1u);
  // The path travels as a URL. An encoded "%23" turns back into "#" here, while a raw one would
  // leave toLocalFile with just the part before it.
  EXPECT_EQ(QUrl(QString::fromStdString(calls.front().arguments.at(0))).toLocalFile().toStdString(),
            path.string());
  const auto text = sheet->output()->toPlainText().toStdString();
  // rfind with position 0 is a starts-with test, so the text after this sentence is left open.
  EXPECT_EQ(text.rfind("Export to file '" + path.string() + "' completed.", 0), 0u) << text;
  const auto lastBlock = sheet->output()->document()->lastBlock();
  EXPECT_EQ(lastBlock.begin().fragment().charFormat().foreground().color(),
            *colourFor(ColorRole::blue));
  saveScreenshot(*sheet, "wrenfield/export-finished");
  sheet->closeButton()->click();

  // Cancel while the export runs: nothing shows later.
  auto script = core.script();
  // Holds the reply back long enough for the progress sheet to be found and cancelled while the
  // export is still running.
  script.delay = std::chrono::milliseconds(500);
  core.setScript(script);
  panel->exportButton()->click();
  dialog = saveDialog();
  ASSERT_NE(dialog, nullptr);
  typeName(*dialog, (folder / "second").string());
  static_cast<QDialog*>(dialog)->accept();
  CommandProgressDialog* running = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    running = shownDialog<CommandProgressDialog>("command-progress");
    return running != nullptr;
  }));
  running->cancelButton()->click();
  // Counts the finished export above as well as this one. The cancelled request still reaches the
  // daemon; what must not follow is a result on screen.
  ASSERT_TRUE(processEventsUntil([&] { return core.calls("exportLogsTo:with:").size() == 2; }));
  // Longer than the 500 ms delay, so a late reply has had time to arrive before the absence of a
  // sheet is checked.
  QTest::qWait(800);
  EXPECT_EQ(shownDialog<CommandProgressDialog>("command-progress"), nullptr);
  EXPECT_TRUE(panel->exportButton()->isEnabled());
}

}  // namespace
}  // namespace wrenfield::shell::testing
