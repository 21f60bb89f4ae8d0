// The pieces every screen shares, offscreen: text shown as typed, the progress sheet's two
// states, the credential window and the alert.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "selfservice/app/widgets/Alert.h"
#include "selfservice/app/widgets/ArchiveSaveDialog.h"
#include "selfservice/app/widgets/CommandProgressDialog.h"
#include "selfservice/app/widgets/CredentialDialog.h"
#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/app/widgets/StyledTextWriter.h"
#include "selfservice/core/screens/clientitems/ClientItemCommands.h"
#include "testing/support/TempDir.h"

namespace wrenfield::shell {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

// Tests the shared dialogs and text helpers on their own, under a bare main window and without a
// shell or daemon. Each dialog is built or shown directly, driven by keys, clicks or accept and
// reject, and then checked through its accessors and the callback it was given. This name is the
// common probe for markup: wherever it is shown, it must come out letter for letter. Closing and
// answering can finish on a later turn of the event loop, so those results are waited for.
constexpr const char* kMarkupName = "<img src=x>";

// The colour of the first character of each line of the document (invalid: none set).
std::vector<QColor> lineColours(const QTextDocument& document) {
  std::vector<QColor> colours;
  for (auto block = document.begin(); block != document.end(); block = block.next()) {
    // Blank lines have no fragment to read a colour from, so the result counts the lines with text
    // and not all blocks.
    if (block.text().isEmpty()) continue;
    const auto format = block.begin().fragment().charFormat();
    colours.push_back(format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                                       : QColor());
  }
  return colours;
}

TEST(PlainText, LabelsAndTooltipsShowMarkupAsTyped) {
  std::unique_ptr<QLabel> label(plainLabel(kMarkupName));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), kMarkupName);
  const auto tip = plainToolTip(kMarkupName);
  // The raw tag must not survive in the tooltip; the round trip below shows that its text is still
  // there once rendered.
  EXPECT_FALSE(tip.contains("<img"));
  QTextDocument shown;
  shown.setHtml(tip);
  EXPECT_EQ(shown.toPlainText(), kMarkupName);
  // Empty text must stay empty, with no HTML wrapped around it, because Qt shows no tooltip for an
  // empty string.
  EXPECT_TRUE(plainToolTip("").isEmpty());
}

TEST(CommandProgressDialog, RunsBusyThenShowsColouredOutputFullAtHalfOpacity) {
  QMainWindow window;
  window.resize(800, 600);
  window.show();
  int cancels = 0;
  // The callback needs the dialog, which does not exist until its constructor has taken the
  // callback. The pointer bridges that gap and is set below, before anything can close the sheet.
  CommandProgressDialog* sheet = nullptr;
  CommandProgressDialog dialog(&window, "Updating Client Items...", [&] {
    ++cancels;
    sheet->dismiss();
  });
  sheet = &dialog;
  dialog.show();
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  // A minimum and maximum both at 0 put QProgressBar into its moving, indeterminate state.
  EXPECT_EQ(dialog.bar()->minimum(), 0);
  EXPECT_EQ(dialog.bar()->maximum(), 0);  // busy
  EXPECT_TRUE(dialog.cancelButton()->isEnabled());
  EXPECT_FALSE(dialog.output()->isVisible());
  EXPECT_FALSE(dialog.closeButton()->isVisible());
  saveScreenshot(dialog, "wrenfield/progress-running");

  // The update's output as the core formats it: an added item named with markup, a removed one.
  const auto item = [](const char* id, const char* name, zv::ClientItemSummary::Status status) {
    return zv::ClientItemSummary(*zv::Uuid::parse(id), name, {}, status);
  };
  // Setting the output is what moves the sheet from running to finished: the bar fills and fades,
  // Cancel goes off, and the text and Close appear.
  dialog.setOutput(formatResult(std::vector<zv::ClientItemSummary>{
      item("0E0A0053-0000-4000-8000-0000000000AB", kMarkupName,
           zv::ClientItemSummary::Status::Added),
      item("0E0A0053-0000-4000-8000-0000000000CD", "gone", zv::ClientItemSummary::Status::Removed),
  }));
  EXPECT_EQ(dialog.bar()->value(), dialog.bar()->maximum());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(dialog.bar()->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
  EXPECT_FALSE(dialog.cancelButton()->isEnabled());
  EXPECT_TRUE(dialog.output()->isVisible());
  EXPECT_TRUE(dialog.closeButton()->isDefault());
  EXPECT_GE(dialog.output()->width(), CommandProgressDialog::kDetailsMinWidth);
  // The ids were given in upper case and are printed in lower case.
  EXPECT_EQ(dialog.output()->toPlainText().toStdString(),
            "Added 1 client item.\nRemoved 1 client item.\n\nAdded:\n"
            "<img src=x> (0e0a0053-0000-4000-8000-0000000000ab)\n\nRemoved:\n"
            "gone (0e0a0053-0000-4000-8000-0000000000cd)\n");
  const auto green = *colourFor(ColorRole::green);
  const auto red = *colourFor(ColorRole::red);
  // Six entries for the lines with text: the "Added 1" summary green, the "Removed 1" summary red,
  // the "Added:" heading plain, its item green, the "Removed:" heading plain, its item red.
  EXPECT_EQ(lineColours(*dialog.output()->document()),
            (std::vector<QColor>{green, red, QColor(), green, QColor(), red}));
  EXPECT_TRUE(dialog.output()->textInteractionFlags() & Qt::TextSelectableByMouse);
  saveScreenshot(dialog, "wrenfield/progress-finished");

  // Return closes it through the caller, once.
  QTest::keyClick(dialog.closeButton(), Qt::Key_Return);
  ASSERT_TRUE(processEventsUntil([&] { return !dialog.isVisible(); }));
  // Close runs the same callback as Cancel, and that callback hides the sheet through dismiss. One
  // key press must call it exactly once.
  EXPECT_EQ(cancels, 1);
}

TEST(CredentialDialog, FillsTheNameAndWipesThePasswordOnceTaken) {
  QMainWindow window;
  window.show();
  CredentialDialog dialog(&window, "alice", "Wrenfield wants to make changes.", false);
  EXPECT_EQ(dialog.userName(), "alice");
  EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);
  // The retry note exists only when the last constructor argument is true, as the second dialog
  // below shows.
  EXPECT_EQ(dialog.findChild<QLabel*>("retry"), nullptr);
  dialog.show();
  QTest::keyClicks(dialog.passwordField(), "s3cret");
  saveScreenshot(dialog, "wrenfield/credential-dialog");
  EXPECT_EQ(dialog.takePassword(), "s3cret");
  // Taking the password empties the field, so a second take would find nothing left.
  EXPECT_TRUE(dialog.passwordField()->text().isEmpty());

  CredentialDialog retry(&window, "alice", "Wrenfield wants to make changes.", true);
  EXPECT_NE(retry.findChild<QLabel*>("retry"), nullptr);
}

TEST(Alert, IsWindowModalAndTitledWithTheDescriptionAsTyped) {
  QMainWindow window;
  window.resize(600, 400);
  window.show();
  // The bold tag at the end would vanish from view if the box treated its text as rich.
  const std::string title =
      "Authorization failed: The authorization was canceled by the user. <b>x</b>";
  auto* box = showAlert(&window, title);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(), title);
  ASSERT_TRUE(processEventsUntil([&] { return box->isVisible(); }));
  saveScreenshot(*box, "wrenfield/alert");
  // A QPointer turns null when its object is destroyed, so the wait below shows that the box
  // deletes itself after OK. The plain pointer must not be used from then on.
  QPointer<QMessageBox> watched(box);
  box->button(QMessageBox::Ok)->click();
  ASSERT_TRUE(processEventsUntil([&] { return watched.isNull(); }));
}

TEST(ArchiveSaveDialog, CancelChoosesNothingAndAPathWithBlanksAndHashesArrivesIntact) {
  QMainWindow window;
  window.resize(800, 600);
  window.show();
  testing_support::TempDir scratch;
  // Blanks and a "#" in the folder and the file name would be altered if the path passed through a
  // URL without proper encoding.
  const auto folder = scratch.path() / "logs #2 here";
  std::filesystem::create_directories(folder);
  struct Case {
    bool accept;
    // No value stands for a cancelled dialog.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt},
      {true, (folder / "Dravik 1.0 Agent Logs #1 at 9.26.53 AM").string()},
  };
  for (const auto& testCase : cases) {
    // Collects each answer instead of keeping the last one, so a callback that ran twice would
    // fail the comparison at the end.
    std::vector<std::optional<std::string>> answers;
    auto* dialog = chooseArchivePath(&window, folder.string(), "Dravik 1.0 Agent Logs",
                                     [&](auto path) { answers.push_back(path); });
    // Qt's own dialog is required here: the label looked up below is a child widget, which a
    // native dialog would not offer.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->windowTitle(), "Save Log Archive");
    EXPECT_EQ(dialog->labelText(QFileDialog::FileName), "Log archive:");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), folder.string());
    ASSERT_NE(dialog->findChild<QLabel*>("archive-save-message"), nullptr);
    if (testCase.accept) {
      saveScreenshot(*dialog, "wrenfield/export-dialog");
      dialog->selectFile(QString::fromStdString(*testCase.expected));
      static_cast<QDialog*>(dialog)->accept();  // as the Save button does
    } else {
      dialog->reject();
    }
    // The answer may come after accept or reject has returned, so it is waited for and then
    // compared as a list of exactly one.
    ASSERT_TRUE(processEventsUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<std::optional<std::string>>{testCase.expected});
  }
}

}  // namespace
}  // namespace wrenfield::shell
