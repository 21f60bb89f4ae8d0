#pragma once

#include <QDialog>

#include "selfservice/app/screens/ShellContext.h"
#include "selfservice/core/screens/serversettings/ServerSettingsForm.h"

class QLineEdit;
class QPushButton;

namespace wrenfield::shell {

class QtCommandButton;

// The server settings sheet: the server URL and the optional install code, filled from the
// agent's settings when it opens and checked as the user types; Save (enabled only when both
// are acceptable) sends them after the right is granted, and the sheet closes when its
// progress sheet goes. Cancel closes it and sends nothing.
class ServerSettingsDialog : public QDialog {
 public:
  ServerSettingsDialog(const ShellContext& context, QWidget* window);

  QLineEdit* urlField() const { return url_; }
  QLineEdit* installCodeField() const { return installCode_; }
  QtCommandButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void refresh();

  const ShellContext& context_;
  ServerSettingsForm form_;
  QLineEdit* url_;
  QLineEdit* installCode_;
  QtCommandButton* save_;
  QPushButton* cancel_;
};

}  // namespace wrenfield::shell
