#pragma once

#include <string>

class QMessageBox;
class QWidget;

namespace wrenfield::shell {

// An alert over the window, titled with an error's description and with only the default
// button; window-modal, so the rest of the application keeps running. The text is shown as
// typed. Answers the box, which deletes itself when dismissed.
QMessageBox* showAlert(QWidget* window, const std::string& title);

}  // namespace wrenfield::shell
