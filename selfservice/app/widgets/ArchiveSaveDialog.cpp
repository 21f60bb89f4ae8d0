/*
 * Builds a save dialog, opens it without blocking and hands the user's choice to a callback. The
 * caller gets the dialog back while it is still open.
 */
#include "selfservice/app/widgets/ArchiveSaveDialog.h"

#include <QFileDialog>
#include <QGridLayout>

#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

QFileDialog* chooseArchivePath(QWidget* window, const std::string& folder,
                               const std::string& proposedName,
                               std::function<void(std::optional<std::string>)> chosen) {
  auto* dialog = new QFileDialog(window, "Save Log Archive", toQString(folder));
  dialog->setObjectName("archive-save-dialog");
  // The added grid row needs this: only Qt's own widget dialog has a layout to extend.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setLabelText(QFileDialog::FileName, "Log archive:");
  dialog->selectFile(toQString(proposedName));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's dialog has no message line of its own: it goes in a row across the top.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = plainLabel("Choose a folder and a name for the log archive if needed.");
    message->setObjectName("archive-save-message");
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  // finished comes for accepting and cancelling alike, so this one connection answers both. The
  // dialog is still alive here, as deletion on close is deferred.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen](int result) {
    const auto files = dialog->selectedFiles();
    // An accepted dialog without a file counts as cancelled.
    if (result != QDialog::Accepted || files.isEmpty()) return chosen(std::nullopt);
    chosen(files.front().toStdString());
  });
  dialog->open();
  return dialog;
}

}  // namespace wrenfield::shell
