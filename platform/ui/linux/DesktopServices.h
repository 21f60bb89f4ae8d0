#pragma once

#include <QObject>
#include <QUrl>

namespace platform::ui {

// What an application that runs set-group-id needs of its user's desktop besides the session
// bus (which SetIdSessionBus opens): the pages, files and mail links it opens go to the desktop's
// opener started without the program's group, as the user's own program. Call once the
// QApplication is made; a program that does not run set-id needs none of it.
void prepareDesktopServices();

// Opens a link with the desktop's opener, as the user's own program.
class UserLinkOpener : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void open(const QUrl& url);
};

}  // namespace platform::ui
