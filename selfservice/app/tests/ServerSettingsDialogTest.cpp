// Edit...: the server settings sheet filled from the agent, Save following the checks, what Save
// sends after the grant, and Cancel sending nothing.
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>

#include "selfservice/app/screens/GeneralScreenWidget.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/screens/ServerSettingsDialog.h"
#include "selfservice/app/tests/ShellFixture.h"

namespace wrenfield::shell::testing {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

// Opens the server settings from Home's Edit button and checks both ways out of the sheet. SetUp
// writes a configuration first and waits until the agent state holds its server address, because
// the sheet's fields are filled from that state. openDialog then presses Edit and grants the
// request. The tests type into the fields, watch the Save button, and compare the call that the
// scripted daemon recorded with what was typed.
class ServerSettingsDialogTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    saveConfiguration({{"baseUrl", "https://one.example/"}, {"installCode", "ABCD-EFGH-JKLM"}});
    makeShell();
    shell->window().show();
    // Without this wait the sheet could open before the address has loaded, and its fields would
    // not match the configuration.
    ASSERT_TRUE(processEventsUntil(
        [&] { return shell->agentInfo().generalData.wrappedValue().baseUrl.has_value(); }));
  }
  ServerSettingsDialog* openDialog() {
    dynamic_cast<GeneralScreenWidget*>(shell->window().detail())->editButton()->click();
    grantWhenAsked();
    ServerSettingsDialog* dialog = nullptr;
    // A timeout is not reported here; it leaves the pointer null for the caller's assertion.
    processEventsUntil([&] {
      dialog = shownDialog<ServerSettingsDialog>("server-settings");
      return dialog != nullptr;
    });
    return dialog;
  }
};

TEST_F(ServerSettingsDialogTest, SaveFollowsTheChecksAndSendsTheFieldsAsTypedAfterTheGrant) {
  auto* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->urlField()->text(), "https://one.example/");
  EXPECT_EQ(dialog->installCodeField()->text(), "ABCD-EFGH-JKLM");
  EXPECT_TRUE(dialog->saveButton()->isEnabled());
  saveScreenshot(*dialog, "wrenfield/server-dialog");

  dialog->urlField()->setText("HTTPS://a.com");
  // The upper-case scheme alone turns Save off, with the install code left as it was.
  EXPECT_FALSE(dialog->saveButton()->isEnabled());
  dialog->urlField()->setText("https://two.example:8443/agent");
  dialog->installCodeField()->clear();
  // The install code is optional: with a valid address, an emptied field still leaves Save on.
  ASSERT_TRUE(dialog->saveButton()->isEnabled());
  dialog->saveButton()->click();
  auto* sheet = finishedSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->output()->toPlainText(), "Server and optional install code are set.");
  const auto calls = core.calls("setUrl:installCode:with:");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().arguments,
            (std::vector<std::string>{"https://two.example:8443/agent", "-"}));  // "-": absent
  // The grant given when Edit was pressed goes along with the call; Save itself asks for no new
  // one.
  EXPECT_TRUE(calls.front().presentedToken.has_value());
  // Closing the result closes the settings too.
  sheet->closeButton()->click();
  ASSERT_TRUE(processEventsUntil(
      [&] { return shownDialog<ServerSettingsDialog>("server-settings") == nullptr; }));
}

TEST_F(ServerSettingsDialogTest, CancelSendsNothing) {
  auto* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  // Changed first, so that a save sent by mistake would have something new to carry.
  dialog->urlField()->setText("https://three.example/");
  dialog->cancelButton()->click();
  ASSERT_TRUE(processEventsUntil(
      [&] { return shownDialog<ServerSettingsDialog>("server-settings") == nullptr; }));
  // There is no event to wait for when nothing should happen, so a fixed pause gives a stray call
  // time to show up.
  QTest::qWait(200);
  EXPECT_TRUE(core.calls("setUrl:installCode:with:").empty());
}

}  // namespace
}  // namespace wrenfield::shell::testing
