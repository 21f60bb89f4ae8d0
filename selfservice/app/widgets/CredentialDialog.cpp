/*
 * Asks for a name and password in a modal form. The buttons only set the dialog's result; the
 * caller reads the fields afterwards, while the dialog still exists. The password field is wiped
 * when it is read and again on destruction, which covers a cancelled dialog.
 */
#include "selfservice/app/widgets/CredentialDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

CredentialDialog::CredentialDialog(QWidget* window, const std::string& userName,
                                   const std::string& reason, bool retry)
    : QDialog(window) {
  setObjectName("credential-dialog");
  setWindowTitle("Wrenfield");
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  auto* message = plainLabel(reason, this);
  message->setWordWrap(true);
  layout->addWidget(message);
  // The retry note gets its own row, so the reason above it stays the same on each try.
  if (retry) {
    auto* again = plainLabel("The name or password was not accepted. Try again.", this);
    again->setObjectName("retry");
    layout->addWidget(again);
  }
  auto* form = new QFormLayout;
  name_ = new QLineEdit(toQString(userName), this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(plainLabel("User Name:", this), name_);
  form->addRow(plainLabel("Password:", this), password_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // The name is normally filled in already, so typing can start with the password.
  password_->setFocus();
}

// The fields are child widgets and still exist here; QWidget's destructor deletes them later.
CredentialDialog::~CredentialDialog() { wipePasswordField(); }

std::string CredentialDialog::userName() const { return name_->text().toStdString(); }

std::string CredentialDialog::takePassword() {
  // The copy must be taken before the wipe. A second call therefore returns an empty string, and
  // the returned text is the caller's to look after.
  std::string password = password_->text().toStdString();
  wipePasswordField();
  return password;
}

void CredentialDialog::wipePasswordField() {
  // Overwrite before clearing, so the field's own buffer does not keep the characters; Qt may
  // still hold copies it made while editing, which the process frees with the dialog.
  const auto length = password_->text().size();
  if (length == 0) return;
  password_->setText(QString(length, QChar('\0')));
  password_->clear();
}

}  // namespace wrenfield::shell
