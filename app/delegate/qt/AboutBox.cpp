/*
 * Builds the About message box, joining its text at compile time from literals and the version
 * macro.
 */
#include "app/delegate/qt/AboutBox.h"

#include <QMessageBox>

namespace trelvan {

QMessageBox* makeAboutBox() {
  auto* box = new QMessageBox(QMessageBox::Information, "About Trelvan",
                              "Trelvan " ZV_PROJECT_VERSION
                              "\nShows the messages, approvals and notifications of the agent's "
                              "application control to the person at this computer.");
  // Closing frees the box, so the pointer must not be used afterwards.
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

}  // namespace trelvan
