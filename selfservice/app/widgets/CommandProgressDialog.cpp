/*
 * Shows a command's progress and then its output in one sheet. The constructor builds the widgets
 * for both states and keeps the output and Close hidden until setOutput switches over. Closing
 * requests go through the reject override to the caller, who ends the sheet with dismiss.
 */
#include "selfservice/app/widgets/CommandProgressDialog.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/app/widgets/StyledTextWriter.h"

namespace wrenfield::shell {

CommandProgressDialog::CommandProgressDialog(QWidget* window, const std::string& title,
                                             std::function<void()> cancelled)
    : QDialog(window), cancelled_(std::move(cancelled)) {
  setObjectName("command-progress");
  setWindowTitle(toQString(title));
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(kDetailsMinWidth);
  auto* layout = new QVBoxLayout(this);
  title_ = plainLabel(title, this);
  layout->addWidget(title_);
  auto* row = new QHBoxLayout;
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 0);  // busy
  bar_->setTextVisible(false);
  row->addWidget(bar_, 1);
  cancel_ = new QPushButton("Cancel", this);
  // Otherwise Cancel would become the default button on taking focus, and Return would press it.
  cancel_->setAutoDefault(false);
  row->addWidget(cancel_);
  layout->addLayout(row);
  output_ = new QTextBrowser(this);
  output_->setObjectName("command-output");
  output_->setOpenLinks(false);
  output_->setOpenExternalLinks(false);
  output_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Long lines scroll sideways instead of breaking, which keeps columns in command output aligned.
  output_->setLineWrapMode(QTextEdit::NoWrap);
  output_->setMinimumSize(kDetailsMinWidth, kDetailsMinHeight);
  output_->setStyleSheet("QTextBrowser { border: 1px solid gray; padding: 10px; }");
  output_->hide();
  layout->addWidget(output_, 1);
  auto* closeRow = new QHBoxLayout;
  closeRow->addStretch(1);
  close_ = new QPushButton("Close", this);
  close_->setDefault(true);
  close_->hide();
  closeRow->addWidget(close_);
  layout->addLayout(closeRow);
  // reject is virtual, so both buttons end up in the override below.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

void CommandProgressDialog::setOutput(const StyledText& output) {
  finished_ = true;
  title_->setStyleSheet("color: gray;");
  // An empty range means busy; 0 to 1 with value 1 draws a full, still bar.
  bar_->setRange(0, 1);
  bar_->setValue(1);
  auto* faded = new QGraphicsOpacityEffect(bar_);
  faded->setOpacity(0.5);
  // The bar takes ownership of the effect and deletes an earlier one.
  bar_->setGraphicsEffect(faded);
  cancel_->setEnabled(false);
  // A repeated call replaces the earlier output rather than adding to it.
  output_->clear();
  QTextCursor cursor(output_->document());
  writeStyledText(cursor, output);
  output_->show();
  close_->show();
  close_->setFocus();
  adjustSize();
}

void CommandProgressDialog::reject() {
  // Cancel, Close and Escape all go to the caller, whose state decides when the sheet goes.
  if (cancelled_) return cancelled_();
  QDialog::reject();
}

void CommandProgressDialog::dismiss() {
  cancelled_ = nullptr;
  // The qualified call goes past the override, so the caller is not asked again.
  QDialog::reject();
}

}  // namespace wrenfield::shell
