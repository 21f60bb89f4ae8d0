/*
 * Builds a warning box that shows the title as both window title and text, and opens it without
 * blocking.
 */
#include "selfservice/app/widgets/Alert.h"

#include <QMessageBox>

#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

QMessageBox* showAlert(QWidget* window, const std::string& title) {
  auto* box = new QMessageBox(window);
  box->setObjectName("alert");
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(toQString(title));
  box->setText(toQString(title));
  box->setStandardButtons(QMessageBox::Ok);
  // open() returns at once, so the box must free itself.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
  return box;
}

}  // namespace wrenfield::shell
