#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;

namespace wrenfield::shell {

// The credential window of a privileged action: who may act, and the password. The name is
// filled in with the given user's; a retry says the last try failed. The password is read once
// by `takePassword`, which then wipes the field.
class CredentialDialog : public QDialog {
 public:
  CredentialDialog(QWidget* window, const std::string& userName, const std::string& reason,
                   bool retry);
  ~CredentialDialog() override;

  std::string userName() const;
  // The typed password; the field is emptied and overwritten.
  std::string takePassword();

  QLineEdit* nameField() const { return name_; }
  QLineEdit* passwordField() const { return password_; }

 private:
  void wipePasswordField();

  QLineEdit* name_;
  QLineEdit* password_;
};

}  // namespace wrenfield::shell
