// A secured button through the real authorizer, the stand-in core daemon and the credential
// window: the name filled in, a cancel beeped and alerted, a grant runs the action once, and the
// background makes the next press ask again.
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "selfservice/app/tests/ShellFixture.h"
#include "selfservice/app/widgets/CredentialDialog.h"

namespace wrenfield::shell::testing {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

class AuthorizationDialogTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    makeShell();
    shell->window().show();
    button = new SecuredButton(
        "Edit...", shell->appState(), shell->refusals(), [this] { ++runs; }, &shell->window());
  }

  CredentialDialog* pressAndWaitForPrompt() {
    button->click();
    CredentialDialog* dialog = nullptr;
    EXPECT_TRUE(processEventsUntil([&] {
      dialog = shownDialog<CredentialDialog>("credential-dialog");
      return dialog != nullptr;
    }));
    return dialog;
  }

  SecuredButton* button = nullptr;
  int runs = 0;
};

TEST_F(AuthorizationDialogTest, ACancelledPromptBeepsOnceAlertsAndRunsNothing) {
  auto* dialog = pressAndWaitForPrompt();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->userName(), "alice");
  dialog->reject();
  QMessageBox* alert = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    alert = shownDialog<QMessageBox>("alert");
    return alert != nullptr;
  }));
  EXPECT_EQ(alert->text(), "Authorization failed: The authorization was canceled by the user.");
  EXPECT_EQ(beeper->count, 1);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(core.calls("setUrl").empty());
  alert->button(QMessageBox::Ok)->click();
}

TEST_F(AuthorizationDialogTest, AGrantRunsTheActionAndTheBackgroundMakesTheNextPressAsk) {
  auto* dialog = pressAndWaitForPrompt();
  ASSERT_NE(dialog, nullptr);
  saveScreenshot(*dialog, "wrenfield/credential-dialog-over-window");
  dialog->nameField()->setText("admin");
  QTest::keyClicks(dialog->passwordField(), "secret");
  dialog->accept();
  ASSERT_TRUE(processEventsUntil([&] { return runs == 1; }));
  EXPECT_EQ(beeper->count, 0);
  EXPECT_EQ(core.issuedTokens().size(), 1u);

  // Within the period a press asks nothing.
  button->click();
  ASSERT_TRUE(processEventsUntil([&] { return runs == 2; }));
  EXPECT_EQ(shownDialog<CredentialDialog>("credential-dialog"), nullptr);

  // Hidden and shown again: a new period, so the window asks again.
  shell->window().hide();
  shell->window().show();
  ASSERT_NE(pressAndWaitForPrompt(), nullptr);
}

}  // namespace
}  // namespace wrenfield::shell::testing
